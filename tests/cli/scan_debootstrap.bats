# sandbox: plain host-net
# security scan of a tree that real debootstrap makes from the Debian mirror
# (minbase), against the OSV stand-in. This sandbox shares the host's network
# for the mirror, so the stand-in listens on a free port of its own and the
# scan reaches it through the OSV host setting. Skipped when the mirror cannot
# be reached.
load helpers
load ../fixtures/osv/lib
bats_require_minimum_version 1.5.0

MIRROR=http://deb.debian.org/debian
# Under the image directory (a tmpfs that allows device nodes, unlike /run).
TREE=/var/lib/zaro/images/debian_bookworm

setup_file() {
  MIRROR_SKIP=$(mirror_probe "$MIRROR") || true
  export MIRROR_SKIP
}

teardown_file() {
  stop_osv
}

setup() {
  [[ -z $MIRROR_SKIP ]] || skip "$MIRROR_SKIP"
}

# version PACKAGE: its version in the tree's own database.
version() { dpkg-query --admindir=$TREE/var/lib/dpkg -W -f='${Version}' "$1"; }

@test "scan (slow): a debootstrap minbase tree, its packages counted as dpkg-query counts them" {
  debootstrap --variant=minbase bookworm $TREE $MIRROR >/run/debootstrap.log 2>&1 || {
    tail -20 /run/debootstrap.log
    false
  }
  # The tree's os-release is its own relative link, read inside the tree.
  assert [ -L $TREE/etc/os-release ]
  want=$(dpkg-query --admindir=$TREE/var/lib/dpkg -W -f='${db:Status-Status}\n' | grep -cxE 'installed|half-installed')

  LIBC_V=$(version libc6) DPKG_V=$(version dpkg) python3 - <<'PY' | "$ZARO_SRC/tests/fixtures/osv/make-feed" /run/feed.json 100
import json, os
def rec(id, pkg, ver, **kw):
    r = {"id": id, "modified": "2024-05-01T00:00:00Z",
         "affected": [{"package": {"name": pkg, "ecosystem": "Debian"}, "versions": [ver]}]}
    r.update(kw)
    return r
print(json.dumps([
    rec("DEBIAN-CVE-2024-0101", "libc6", os.environ["LIBC_V"], severity=[{"type": "CVSS_V3", "score": "9.8"}]),
    rec("DEBIAN-CVE-2024-0102", "dpkg", os.environ["DPKG_V"], database_specific={"severity": "low"}),
    rec("DEBIAN-CVE-2024-0103", "dpkg", "0.0-not-this-one"),
]))
PY
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start_osv /run/feed.json "$port"
  osv_mode minimal
  mkdir -p /etc/zaro
  printf 'security:\n  osv_url: https://osv.example.test:%s\n' "$port" >/etc/zaro/config.yaml

  run zaro --no-color security scan debian:bookworm
  assert_success
  assert_line '🔍 Scanning: debian:bookworm'
  assert_line '  OS: Debian GNU/Linux 12 (bookworm)'
  assert_line "  Packages: $want detected"
  assert_line "  CRITICAL   DEBIAN-CVE-2024-0101 libc6 $(version libc6)  (no fix available)"
  assert_line "  LOW        DEBIAN-CVE-2024-0102 dpkg $(version dpkg)  (no fix available)"
  assert_line '  Summary: 1 critical, 0 high, 0 medium, 1 low (2 total)'
  # Every package in one batch; the two records found fetched once each.
  assert_equal "$(grep '^batch ' $OSV/requests.log)" "batch $want 0"
  assert_equal "$(grep '^vuln ' $OSV/requests.log | sort | paste -sd ' ')" \
    'vuln DEBIAN-CVE-2024-0101 vuln DEBIAN-CVE-2024-0102'

  run zaro security scan --rootfs $TREE --format json
  assert_success
  jq -e --arg n "$want" '.Target == "debian_bookworm" and .PackageCount == ($n|tonumber)
      and (.Vulns | map(.ID)) == ["DEBIAN-CVE-2024-0101", "DEBIAN-CVE-2024-0102"]' <<<"$output"
}
