# sandbox: plain host-net
# A proot container whose tree real debootstrap makes from the Debian mirror,
# signatures checked, so this sandbox shares the host's network. Skipped when
# the mirror cannot be reached.
load helpers

MIRROR=http://deb.debian.org/debian
C=/var/lib/zaro/proot/containers

setup_file() {
  MIRROR_SKIP=$(mirror_probe "$MIRROR") || true
  export MIRROR_SKIP
}

setup() {
  [[ -z $MIRROR_SKIP ]] || skip "$MIRROR_SKIP"
}

@test "proot container from a Debian suite made by debootstrap runs Debian's own programs" {
  run zaro --backend proot container create --name deb --image bookworm
  assert_success
  assert_output --partial 'I: Checking Release signature'
  assert_output --partial 'I: Base system installed successfully.'
  run cat "$C/deb/rootfs/etc/debian_version"
  assert_output --regexp '^12\.'

  printf '#!/bin/sh\nexec sleep 1000\n' >/run/init
  chmod 755 /run/init
  run zaro --backend proot container cp /run/init deb:/init
  assert_success
  run zaro --backend proot container start deb
  assert_success
  run zaro --backend proot container exec deb -- dpkg-query -W -f '${Status}\n' dpkg
  assert_success
  assert_output 'install ok installed'
  run zaro --no-color --backend proot container list
  assert_line --regexp '^deb +running +- +Debian GNU/Linux 12 \(bookworm\)$'
  run zaro --backend proot container delete --force deb
  assert_success
  [ ! -e "$C/deb" ]
}
