# sandbox: plain host-net
# Real debootstrap against the Debian mirror, so this sandbox shares the host's
# network. The tests run in order on one sandbox: the image the first one
# pulls is what the later ones inspect and ingest, so debootstrap runs once.
load helpers
load ../fixtures/osv/lib
bats_require_minimum_version 1.5.0

MIRROR=http://deb.debian.org/debian
IMG=/var/lib/zaro/images/debian_12
REFS=/var/lib/zaro/cas/refs
OBJ=/var/lib/zaro/cas/objects

# Asked once: every test needs the mirror or the image pulled from it.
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

# version PACKAGE: its version in the pulled image's own database.
version() { dpkg-query --admindir=$IMG/var/lib/dpkg -W -f='${Version}' "$1"; }

need_image() {
  [[ -d $IMG/usr/bin ]] || fail "no pulled image at $IMG: the pull test failed"
}

@test "image pull of a Debian suite with real debootstrap, signatures checked" {
  run zaro --no-color image pull debian:12
  assert_success
  assert_line "Pulling image debian:12 (suite: bookworm)..."
  assert_line "  Running: /usr/sbin/debootstrap --variant=minbase --force-check-gpg --keyring=/usr/share/keyrings/debian-archive-keyring.gpg bookworm /var/lib/zaro/images/.debian_12.create $MIRROR"
  assert_line "Image debian:12 pulled to $IMG"
  # A working Debian, not just files: its own dpkg knows the base packages.
  run chroot "$IMG" dpkg-query -W -f '${Status}\n' dpkg libc6
  assert_output "$(printf 'install ok installed\ninstall ok installed')"
}

@test "the pulled image is listed, inspected, and not pulled over" {
  need_image
  run zaro --no-color image list
  assert_success
  assert_line --regexp '^debian_12 +[0-9.]+ MB +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$'
  run zaro --no-color image inspect debian:12
  assert_success
  assert_line "Path:      $IMG"
  assert_line "Files:     $(find "$IMG" ! -type d | wc -l)"
  assert_line "  ID=debian"
  assert_line '  VERSION_ID="12"'
  assert_line "  VERSION_CODENAME=bookworm"
  run zaro --no-color image pull debian:12
  assert_failure
  assert_output --partial "Error: image \"debian:12\" already exists at $IMG — delete it first"
}

@test "image pull of an unknown suite fails and leaves nothing behind" {
  run zaro --no-color image pull no-such-suite
  assert_failure
  assert_line 'Warning: "no-such-suite" not in known distros, trying as suite name'
  assert_output --partial "Error: debootstrap failed: "
  [ ! -e /var/lib/zaro/images/no-such-suite ]
}

@test "cas build of the pulled tree stores every file, confined to the tree" {
  need_image
  # Links that point out of the tree resolve inside it, never to the host's file.
  ln -s /var/lib/dpkg/status "$IMG/zz-abs-link"
  ln -s ../../../../../../../var/lib/dpkg/status "$IMG/zz-up-link"
  run zaro --no-color -q cas build "$IMG"
  rm -f "$IMG/zz-abs-link" "$IMG/zz-up-link"
  assert_success
  assert_line --index 0 "Building CAS objects from: $IMG"
  # Links to directories are reported and skipped; the build goes on.
  for d in bin lib sbin var/run; do
    assert_line --regexp "^  ✗  $d: .*is a directory"
  done
  # Device nodes have no content: left out, without a line.
  refute_line --regexp '^  [^ ]+  dev/(null|zero|console)'
  assert_line --regexp '^Build complete: [0-9]+ stored, [0-9]+ deduplicated, [0-9]+ total objects$'
  read -r stored dedup total < <(sed -n 's/^Build complete: \([0-9]*\) stored, \([0-9]*\) deduplicated, \([0-9]*\) total objects$/\1 \2 \3/p' <<<"$output")
  manifest=$(ls "$REFS")
  assert_line "Manifest: $REFS/$manifest"
  assert_equal "$(jq -r .name "$REFS/$manifest")" debian_12
  assert_equal "$(jq '.objects | length' "$REFS/$manifest")" "$total"
  assert_equal "$((stored + dedup))" "$total"
  assert_equal "$(find "$OBJ" -type f | wc -l)" "$stored"

  # Every regular file stands in the manifest under its own SHA-256.
  jq -r '.objects | to_entries[] | "\(.key)\t\(.value)"' "$REFS/$manifest" | LC_ALL=C sort >"$BATS_TEST_TMPDIR/manifest"
  (cd "$IMG" && find . -type f -printf '%P\0' | xargs -0 sha256sum) |
    sed 's/^\([0-9a-f]\{64\}\)  \(.*\)$/\2\t\1/' | LC_ALL=C sort >"$BATS_TEST_TMPDIR/files"
  (( $(wc -l <"$BATS_TEST_TMPDIR/files") > 1000 ))
  run comm -13 "$BATS_TEST_TMPDIR/manifest" "$BATS_TEST_TMPDIR/files"
  assert_output ""
  # The planted links carry the image's dpkg status, not the host's.
  want=$(sha256sum <"$IMG/var/lib/dpkg/status" | cut -d' ' -f1)
  assert_equal "$(jq -r '.objects["zz-abs-link"]' "$REFS/$manifest")" "$want"
  assert_equal "$(jq -r '.objects["zz-up-link"]' "$REFS/$manifest")" "$want"
  refute [ "$want" = "$(sha256sum </var/lib/dpkg/status | cut -d' ' -f1)" ]
}

@test "the store built from the image verifies, reports itself, and a re-build stores nothing" {
  need_image
  objects=$(find "$OBJ" -type f | wc -l)
  (( objects > 1000 ))
  run zaro --no-color -q cas verify
  assert_success
  assert_line "Total: $objects | Verified: $objects | Corrupted: 0"
  refute_line --partial '✓'
  run zaro --no-color cas status
  assert_success
  assert_line "  Total objects:       $objects"
  assert_line "  Manifests/refs:      1"

  run zaro --no-color -q cas build "$IMG"
  assert_success
  assert_line --regexp "^Build complete: 0 stored, [0-9]+ deduplicated, [0-9]+ total objects$"
  refute_line --partial '✓'
  refute_line --partial '≡'
  run zaro --no-color cas status
  assert_line "  Total objects:       $objects"
  assert_line "  Manifests/refs:      2"
}

@test "security scan of the pulled image and of its tree, its packages counted as dpkg-query counts them" {
  need_image
  # The tree's os-release is its own relative link, read inside the tree.
  assert [ -L $IMG/etc/os-release ]
  want=$(dpkg-query --admindir=$IMG/var/lib/dpkg -W -f='${db:Status-Status}\n' | grep -cxE 'installed|half-installed')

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

  run zaro --no-color security scan debian:12
  assert_success
  assert_line '🔍 Scanning: debian:12'
  assert_line '  OS: Debian GNU/Linux 12 (bookworm)'
  assert_line "  Packages: $want detected"
  assert_line "  CRITICAL   DEBIAN-CVE-2024-0101 libc6 $(version libc6)  (no fix available)"
  assert_line "  LOW        DEBIAN-CVE-2024-0102 dpkg $(version dpkg)  (no fix available)"
  assert_line '  Summary: 1 critical, 0 high, 0 medium, 1 low (2 total)'
  # Every package in one batch; the two records found fetched once each.
  assert_equal "$(grep '^batch ' $OSV/requests.log)" "batch $want 0"
  assert_equal "$(grep '^vuln ' $OSV/requests.log | sort | paste -sd ' ')" \
    'vuln DEBIAN-CVE-2024-0101 vuln DEBIAN-CVE-2024-0102'

  run zaro security scan --rootfs $IMG --format json
  assert_success
  jq -e --arg n "$want" '.Target == "debian_12" and .PackageCount == ($n|tonumber)
      and (.Vulns | map(.ID)) == ["DEBIAN-CVE-2024-0101", "DEBIAN-CVE-2024-0102"]' <<<"$output"
}

@test "image delete removes the pulled image" {
  need_image
  run zaro --no-color image delete debian:12
  assert_success
  assert_line "Image debian:12 deleted."
  [ ! -e "$IMG" ]
}
