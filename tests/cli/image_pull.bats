# sandbox: systemd
load helpers

mirror_reachable() {
  curl -sf --max-time 10 -o /dev/null http://deb.debian.org/debian/dists/bookworm/Release
}

teardown() {
  rm -rf /var/lib/zaro/images
}

@test "image pull of a Debian suite with real debootstrap, signatures checked" {
  mirror_reachable || skip "the Debian mirror http://deb.debian.org cannot be reached from the sandbox"
  run zaro image pull debian:12
  assert_success
  assert_line "Pulling image debian:12 (suite: bookworm)..."
  assert_line --partial "--force-check-gpg --keyring=/usr/share/keyrings/debian-archive-keyring.gpg bookworm /var/lib/zaro/images/debian_12 http://deb.debian.org/debian"
  assert_line "Image debian:12 pulled to /var/lib/zaro/images/debian_12"
  run zaro image inspect debian:12 --no-color
  assert_line "  ID=debian"
  assert_line "  VERSION_CODENAME=bookworm"
  run zaro image pull debian:12
  assert_failure
  assert_output --partial 'already exists at /var/lib/zaro/images/debian_12 — delete it first'
}

@test "image pull of an unknown suite fails and leaves nothing behind" {
  mirror_reachable || skip "the Debian mirror http://deb.debian.org cannot be reached from the sandbox"
  run zaro image pull no-such-suite
  assert_failure
  assert_line 'Warning: "no-such-suite" not in known distros, trying as suite name'
  assert_output --partial "Error: debootstrap failed: "
  [ ! -e /var/lib/zaro/images/no-such-suite ]
}
