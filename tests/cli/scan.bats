# sandbox: plain
load helpers
load ../fixtures/osv/lib
bats_require_minimum_version 1.5.0

TREE=/run/tree/deb

# Texts that would move the cursor, set the title or clear the screen, as JSON
# strings, each with the form the terminal must get instead.
HOSTILE_JSON=('"\u001b]0;owned\u0007"' '"\u001b[2J\u001b[H"' '"\u009b31m"' '"\u007f"' '"\u202eevil"' '"a\rb\nc\td"')
HOSTILE_SHOWN=('\x1b]0;owned\x07' '\x1b[2J\x1b[H' '\x9b31m' '\x7f' '\u202eevil' 'a\x0db\nc\td')

# version PACKAGE: the host's installed version.
version() { dpkg-query -W -f='${Version}' "$1"; }

# dpkg_tree DIR: a tree with the host's os-release and, as its dpkg status, standard input.
dpkg_tree() {
  mkdir -p "$1/etc" "$1/var/lib/dpkg"
  cp /etc/os-release "$1/etc/os-release"
  cat >"$1/var/lib/dpkg/status"
}

setup_file() {
  mkdir -p $TREE/etc $TREE/var/lib/dpkg
  cp /etc/os-release $TREE/etc/os-release
  cp /var/lib/dpkg/status $TREE/var/lib/dpkg/status
  BASH_V=$(version bash) LIBC_V=$(version libc6) CORE_V=$(version coreutils) DPKG_V=$(version dpkg) python3 - <<'PY' |
import json, os
def rec(id, pkg, ver, eco="Debian", **kw):
    r = {"id": id, "modified": "2024-05-01T00:00:00Z",
         "affected": [{"package": {"name": pkg, "ecosystem": eco}, "versions": [ver]}]}
    r.update(kw)
    return r
b, l, c, d = (os.environ[k] for k in ("BASH_V", "LIBC_V", "CORE_V", "DPKG_V"))
fix = lambda v: [{"type": "ECOSYSTEM", "events": [{"introduced": "0"}, {"fixed": v}]}]
print(json.dumps([
    rec("DEBIAN-CVE-2024-0001", "bash", b, summary="bash <critical> & more",
        severity=[{"type": "CVSS_V3", "score": "9.8"}],
        references=[{"type": "ADVISORY", "url": "https://example.test/a?x=1&y=2"}]),
    rec("DEBIAN-CVE-2024-0010", "bash", b, database_specific={"severity": "moderate"}),
    rec("DEBIAN-CVE-2024-0009", "bash", b, database_specific={"severity": "moderate"}),
    rec("DEBIAN-CVE-2024-0002", "libc6", l,
        severity=[{"type": "CVSS_V3", "score": "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:L/I:N/A:N"}]),
    rec("DEBIAN-CVE-2024-0003", "coreutils", c, database_specific={"severity": "negligible"}),
    rec("DEBIAN-CVE-2024-0004", "dpkg", d),
    rec("ALPINE-CVE-2024-0005", "musl", "1.2.4-r2", eco="Alpine", database_specific={"severity": "HIGH"}),
]))
PY
  "$ZARO_SRC/tests/fixtures/osv/make-feed" /run/feed.json 200
  printf '%s\n' "${HOSTILE_JSON[@]}" | jq -s . >/run/hostile.json
  # FixedIn comes from the affected ranges, added here so the records above stay readable.
  python3 - <<'PY'
import json
feed = json.load(open("/run/feed.json"))
for r in feed:
    if r["id"] == "DEBIAN-CVE-2024-0001":
        r["affected"][0]["ranges"] = [{"type": "ECOSYSTEM", "events": [{"introduced": "0"}, {"fixed": "5.2.99"}]}]
# Records whose id and fixed version carry terminal controls, one per hostile text.
for k, h in enumerate(json.load(open("/run/hostile.json"))):
    feed.append({"id": "HOSTILE-%d-%s" % (k, h), "summary": "s", "database_specific": {"severity": "high"},
                 "affected": [{"package": {"name": "hostile-%d" % k, "ecosystem": "Debian"},
                               "ranges": [{"type": "ECOSYSTEM", "events": [{"fixed": h + "2.0"}]}]}]})
json.dump(feed, open("/run/feed.json", "w"))
PY
  start_osv /run/feed.json
}

teardown_file() {
  stop_osv
}

setup() {
  osv_mode full
}

@test "scan --rootfs: a copy of the host's dpkg database, counted as dpkg-query counts it, text and JSON" {
  want=$(dpkg-query --admindir=$TREE/var/lib/dpkg -W -f='${db:Status-Status}\n' | grep -cxE 'installed|half-installed')
  cd /run/tree
  run zaro --no-color security scan --rootfs deb
  assert_success
  expected="🔍 Scanning: deb
  OS: Debian GNU/Linux 12 (bookworm)
  Packages: $want detected

  CRITICAL   DEBIAN-CVE-2024-0001 bash $(version bash)  (fixed in 5.2.99)
  HIGH       DEBIAN-CVE-2024-0002 libc6 $(version libc6)  (no fix available)
  MEDIUM     DEBIAN-CVE-2024-0009 bash $(version bash)  (no fix available)
  MEDIUM     DEBIAN-CVE-2024-0010 bash $(version bash)  (no fix available)
  LOW        DEBIAN-CVE-2024-0003 coreutils $(version coreutils)  (no fix available)
  UNKNOWN    DEBIAN-CVE-2024-0004 dpkg $(version dpkg)  (no fix available)

  Summary: 1 critical, 1 high, 2 medium, 1 low (6 total)"
  assert_equal "$(head -n -1 <<<"$output")" "$expected"
  assert_line --regexp '^  Scan time: [0-9]+\.[0-9]s$'
  # One batch: every package is asked about in one request.
  assert_equal "$(cat $OSV/requests.log)" "batch $want 0"

  run zaro security scan --rootfs $TREE --format JSON --severity high
  assert_success
  [[ $output != *$'\e'* ]]
  jq -e --arg n "$want" '.Target == "deb" and .Ecosystem == "Debian" and .PackageCount == ($n|tonumber)
      and (.Vulns | map(.ID)) == ["DEBIAN-CVE-2024-0001", "DEBIAN-CVE-2024-0002"]
      and .Vulns[0].References == ["https://example.test/a?x=1&y=2"] and .Vulns[1].References == null
      and (.ScanTime | type) == "number" and (keys_unsorted == ["Target","OS","Ecosystem","PackageCount","Vulns","ScanTime"])' <<<"$output"
  assert_output --partial '"Summary": "bash \u003ccritical\u003e \u0026 more"'
}

@test "scan by image name: the public service's short answers are paged and filled in, so --severity high keeps the critical" {
  mkdir -p /var/lib/zaro/images
  cp -a $TREE /var/lib/zaro/images/debian_12
  osv_mode minimal 1
  run zaro --no-color security scan debian:12 --severity high
  assert_success
  assert_line '🔍 Scanning: debian:12'
  assert_line "  CRITICAL   DEBIAN-CVE-2024-0001 bash $(version bash)  (fixed in 5.2.99)"
  assert_line "  HIGH       DEBIAN-CVE-2024-0002 libc6 $(version libc6)  (no fix available)"
  assert_line '  Summary: 1 critical, 1 high, 2 medium, 1 low (6 total)'
  # bash's three records come one per page; each record is fetched once.
  run grep -c '^batch ' $OSV/requests.log
  assert_output 3
  assert_equal "$(grep '^vuln ' $OSV/requests.log | sort | uniq -d)" ""
  assert_equal "$(grep -c '^vuln ' $OSV/requests.log)" 6
  rm -rf /var/lib/zaro/images/debian_12
}

@test "scan --cas-ref: the assembled tree is scanned under the reference and removed" {
  run zaro --no-color cas build $TREE
  assert_success
  ref=$(ls /var/lib/zaro/cas/refs)
  run zaro security scan --cas-ref "$ref" --format json
  assert_success
  jq -e --arg r "$ref" '.Target == $r and (.Vulns | length) == 6' <<<"$output"
  assert_equal "$(ls -d /tmp/zaro-scan-* 2>/dev/null)" ""
  # Objects stay in the store.
  run zaro security scan --cas-ref "$ref" --format json
  assert_success
}

@test "scan: apk text database, rpm --root over an empty database (no request), and the OSV host setting" {
  mkdir -p /run/alp/etc /run/alp/lib/apk/db
  printf 'ID=alpine\nVERSION_ID=3.19\n' >/run/alp/etc/os-release
  printf 'C:Q1x\nP:musl\nV:1.2.4-r2\n\nP:busybox\nV:1.36.1-r15\n' >/run/alp/lib/apk/db/installed
  mkdir -p /etc/zaro
  printf 'security:\n  osv_url: https://osv.example.test\n' >/etc/zaro/config.yaml
  run zaro --no-color security scan --rootfs /run/alp
  rm /etc/zaro/config.yaml
  assert_success
  assert_line '  OS: alpine 3.19'
  assert_line '  Packages: 2 detected'
  assert_line '  HIGH       ALPINE-CVE-2024-0005 musl 1.2.4-r2  (no fix available)'

  mkdir -p /run/rh/etc
  printf 'ID="rocky"\nPRETTY_NAME="Rocky Linux 9"\n' >/run/rh/etc/os-release
  rpm --root /run/rh --dbpath /var/lib/rpm --initdb
  : >$OSV/requests.log
  run zaro --no-color security scan --rootfs /run/rh
  assert_success
  assert_line '  Packages: 0 detected'
  assert_line '  ✅ No vulnerabilities found.'
  assert_equal "$(cat $OSV/requests.log)" ""

  # One package recorded in the tree's database (not the host's rpm default path).
  mkdir -p /run/rb
  printf 'Name: zaro-probe\nVersion: 1.2\nRelease: 3\nSummary: p\nLicense: MIT\nBuildArch: noarch\n%%description\np\n%%files\n' >/run/rb/p.spec
  rpmbuild --define '_topdir /run/rb' -bb /run/rb/p.spec >/dev/null 2>&1
  rpm --root /run/rh --dbpath /var/lib/rpm -i --justdb --nodeps /run/rb/RPMS/noarch/*.rpm 2>/dev/null
  run zaro security scan --rootfs /run/rh --format json
  assert_success
  jq -e '.PackageCount == 1 and .Ecosystem == "Rocky Linux"' <<<"$output"
  assert_equal "$(cat $OSV/requests.log)" "batch 1 0"
}

@test "scan failures: an untrusted certificate, HTTP 500 with its body, a short answer, missing trees and names" {
  # The service's certificate must chain to a trusted authority: without the test CA the scan fails.
  umount /etc/ssl/certs/ca-certificates.crt
  run zaro security scan --rootfs $TREE
  mount --bind $OSV/bundle.crt /etc/ssl/certs/ca-certificates.crt
  assert_failure 1
  assert_line --regexp '^Error: scan: osv query failed: osv batch: .*SSL certificate problem'

  osv_mode 500
  run zaro security scan --rootfs $TREE
  assert_failure 1
  assert_line 'Error: scan: osv query failed: osv batch: HTTP 500: internal error: feed unavailable'

  # The last query of the batch goes unanswered: that package shows nothing.
  osv_mode short
  run zaro security scan --rootfs $TREE --format json
  assert_success

  run zaro security scan --rootfs /run/nowhere
  assert_failure 1
  assert_line 'Error: rootfs directory not found: /run/nowhere'
  run zaro security scan '../../etc'
  assert_failure 1
  assert_line 'Error: could not find container or image "../../etc"'
  run zaro security scan
  assert_line 'Error: specify a container/image name, --rootfs path, or --cas-ref'
  mkdir -p /run/bare/etc
  run zaro security scan --rootfs /run/bare
  assert_line --partial 'Error: scan: detect OS: open /run/bare/etc/os-release: no such file or directory'
}

@test "scan report: terminal controls from the image and the service are printed escaped, with and without colour" {
  mkdir -p /run/hostile/etc /run/hostile/var/lib/dpkg
  : >/run/hostile/var/lib/dpkg/status
  for k in "${!HOSTILE_JSON[@]}"; do
    printf 'Package: hostile-%d\nStatus: install ok installed\nVersion: %s\n\n' "$k" \
      "$(jq -j '"1.0" + gsub("\n"; " ")' <<<"${HOSTILE_JSON[$k]}")" >>/run/hostile/var/lib/dpkg/status
  done
  for k in "${!HOSTILE_JSON[@]}"; do
    h=$(jq -r . <<<"${HOSTILE_JSON[$k]}")
    [[ $h == *$'\n'* ]] && continue  # os-release is read line by line
    printf 'ID=debian\nPRETTY_NAME="Deb%sian"\n' "$h" >/run/hostile/etc/os-release
    for color in --no-color ""; do
      run zaro $color security scan --rootfs /run/hostile
      assert_success
      assert_line "  OS: Deb${HOSTILE_SHOWN[$k]}ian"
      # No control byte at all but the report's own colour sequences.
      stripped=$(sed -E 's/\x1b\[[0-9;]*m//g' <<<"$output")
      if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80\xae' <<<"$stripped"; then
        echo "raw control in: $output" | cat -v
        false
      fi
    done
  done
  run zaro --no-color security scan --rootfs /run/hostile
  for k in "${!HOSTILE_JSON[@]}"; do
    shown=${HOSTILE_SHOWN[$k]}
    assert_output --partial "HOSTILE-$k-$shown"
    assert_output --partial "(fixed in ${shown}2.0)"
    [[ $shown == *'\n'* ]] || assert_output --partial "hostile-$k 1.0$shown  (fixed in"
  done
  # JSON keeps the texts themselves, escaped the JSON way.
  run zaro security scan --rootfs /run/hostile --format json
  assert_success
  jq -e '[.Vulns[].ID] | index("HOSTILE-0-\u001b]0;owned\u0007") != null' <<<"$output"
}

@test "scan: a package name that is not UTF-8 is made valid and the other packages are still scanned" {
  printf 'Package: caf\xe9\nStatus: install ok installed\nVersion: 1\n\nPackage: bash\nStatus: install ok installed\nVersion: %s\n' \
    "$(version bash)" | dpkg_tree /run/latin
  run zaro --no-color security scan --rootfs /run/latin
  assert_success
  assert_line '  Packages: 2 detected'
  assert_line "  CRITICAL   DEBIAN-CVE-2024-0001 bash $(version bash)  (fixed in 5.2.99)"
  run zaro security scan --rootfs /run/latin --format json
  assert_success
  jq -e '.PackageCount == 2' <<<"$output"
}

@test "scan: a service naming records by id alone gets a bounded number of record requests, several at a time" {
  # 700 packages with three bare ids each: 2,100 records, more than the 2,000 fetched.
  for i in $(seq 700); do printf 'Package: p%d\nStatus: install ok installed\nVersion: 1\n\n' "$i"; done |
    dpkg_tree /run/many
  osv_mode bare
  run --separate-stderr zaro --no-color security scan --rootfs /run/many --format json
  assert_success
  assert_equal "$stderr" "Warning: osv: 2100 vulnerability records came without details; only the first 2000 are fetched, the others are listed by id only"
  assert_equal "$(grep -c '^vuln ' $OSV/requests.log)" 2000
  (( $(cat $OSV/inflight-max) > 1 ))
  jq -e '(.Vulns | length) == 2100 and ([.Vulns[] | select(.Severity == "LOW")] | length) == 2000' <<<"$output"
}
