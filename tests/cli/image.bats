# sandbox: systemd
load helpers

setup() {
  make_busybox_rootfs /run/rootfs
  tar czf /run/rootfs.tar.gz -C /run/rootfs .
}

teardown() {
  rm -rf /var/lib/zaro/images /run/rootfs /run/*.tar.gz /run/work
}

@test "image list without and with an empty store" {
  run zaro image list
  assert_success
  assert_output "$(printf 'No images found. Image directory does not exist.\nExpected: /var/lib/zaro/images')"
  mkdir -p /var/lib/zaro/images
  run zaro image list
  assert_output "No images found."
}

@test "a lock file no one holds whose image is gone is removed by the next list or create; a held one or one of an image stays" {
  zaro image import /run/rootfs.tar.gz --tag bb:1 >/dev/null
  local s=/var/lib/zaro/images
  # A killed pull's lock, one of a present image, and one another command holds.
  touch $s/.debian_11.lock $s/.bb_1.lock $s/.held.lock
  (exec 8>$s/.held.lock && flock 8 && exec sleep 3005) &
  local holder=$!
  wait_until 100 bash -c "! flock -n $s/.held.lock true"
  run zaro image list --no-color
  assert_success
  assert_line --index 1 --regexp '^bb_1 '
  kill "$holder"
  [ ! -e $s/.debian_11.lock ] && [ -e $s/.bb_1.lock ] && [ -e $s/.held.lock ]
  # A create of another name clears it too.
  touch $s/.debian_11.lock
  zaro image import /run/rootfs.tar.gz --tag bb:2 >/dev/null
  [ ! -e $s/.debian_11.lock ] && [ ! -e $s/.held.lock ]
}

@test "image import, tag, inspect, list, export, delete on real tarballs" {
  run zaro image import /run/rootfs.tar.gz --tag bb:1
  assert_success
  assert_output "$(printf 'Importing /run/rootfs.tar.gz as bb:1...\nImage bb:1 imported to /var/lib/zaro/images/bb_1')"
  [ -x /var/lib/zaro/images/bb_1/bin/busybox ]

  run zaro image import /run/rootfs.tar.gz --tag bb_1
  assert_failure
  assert_output --partial 'Error: image "bb_1" already exists at /var/lib/zaro/images/bb_1'

  run zaro image tag bb:1 web
  assert_success
  assert_output "$(printf 'Tagging bb:1 as web\nImage tagged: web → /var/lib/zaro/images/bb_1')"
  [ "$(readlink /var/lib/zaro/images/web)" = /var/lib/zaro/images/bb_1 ]
  run zaro image tag bb:1 web
  assert_failure
  assert_output --partial 'Error: image "web" already exists'

  run zaro image list --no-color
  assert_success
  assert_line --regexp '^bb_1 +[0-9.]+ (KB|MB) +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$'
  refute_line --partial web

  run zaro image inspect bb:1 --no-color
  assert_success
  assert_line --index 0 "Image:     bb:1"
  assert_line --index 1 "Path:      /var/lib/zaro/images/bb_1"
  assert_line "  PRETTY_NAME=\"BusyBox\""
  assert_line "  ID=busybox"
  files=$(zaro image inspect bb_1 | sed -n 's/^Files: *//p')
  [ "$files" -gt 100 ]
  # A tag reports the image it points to.
  run zaro image inspect web --no-color
  assert_success
  assert_line "Path:      /var/lib/zaro/images/bb_1"
  assert_line "Files:     $files"

  mkdir -p /run/work && cd /run/work
  run zaro image export web
  assert_success
  assert_output "$(printf 'Exporting image web to web.tar.gz...\nImage web exported to web.tar.gz')"
  tar tzf web.tar.gz | grep -qx './bin/busybox'
  run zaro image export bb:1
  assert_line "Image bb:1 exported to bb_1.tar.gz"
  [ -s bb_1.tar.gz ]

  run zaro image delete web
  assert_success
  assert_output "$(printf 'Deleting image: web\nImage web deleted.')"
  [ ! -e /var/lib/zaro/images/web ] && [ -d /var/lib/zaro/images/bb_1 ]
  run zaro image rm bb:1
  assert_success
  [ ! -e /var/lib/zaro/images/bb_1 ]
  # No lock file outlives its image (nor a tag's).
  run ls -A /var/lib/zaro/images
  assert_output ''
  run zaro image inspect bb:1
  assert_failure
  assert_output --partial 'Error: image "bb:1" not found'
}

@test "image references never leave the store" {
  mkdir -p /var/lib/zaro/images
  touch /var/lib/zaro/keep
  for ref in .. ../.. . / /etc ../images/x a/../.. -x $'a\nb'; do
    run zaro image delete "$ref"
    assert_failure
    refute_output --partial "Deleting image"
  done
  [ -e /var/lib/zaro/keep ] && [ -d /var/lib/zaro/images ]
  run zaro image delete ..
  assert_output --partial "Error: invalid image reference \"..\": must not contain '..'"
  # A create's staging place is no image.
  mkdir -p /var/lib/zaro/images/.x.create /var/lib/zaro/images/lib/.x.create
  for ref in .x.create lib/.x.create; do
    run zaro image delete "$ref"
    assert_failure
    assert_output --partial "no part may begin with '.'"
  done
  [ -d /var/lib/zaro/images/.x.create ] && [ -d /var/lib/zaro/images/lib/.x.create ]
  rm -rf /var/lib/zaro/images/.x.create /var/lib/zaro/images/lib
  run zaro image import /run/rootfs.tar.gz --tag ../evil
  assert_failure
  [ ! -e /var/lib/zaro/evil ]
  # A link planted in the store does not lead a new image out of it.
  ln -s /run /var/lib/zaro/images/out
  run zaro image import /run/rootfs.tar.gz --tag out/x
  assert_failure
  assert_output --partial 'resolves outside /var/lib/zaro/images'
  [ ! -e /run/x ]
  run zaro image pull -- --no-check-gpg
  assert_failure
  assert_output --partial "must not begin with '-'"
  refute_output --partial "Running:"
}

@test "an imported link to a host path never makes an image of a host directory" {
  ln -s /etc /run/rootfs/hostetc
  tar czf /run/abs.tar.gz -C /run/rootfs .
  zaro image import /run/abs.tar.gz --tag t
  [ -L /var/lib/zaro/images/t/hostetc ]
  local cmd
  for cmd in inspect export delete; do
    run zaro image "$cmd" t/hostetc
    assert_failure
    assert_output --partial 'Error: invalid image reference "t/hostetc": resolves outside /var/lib/zaro/images'
  done
  [ -d /etc ] && [ ! -e t_hostetc.tar.gz ]
  run zaro image tag t/hostetc h
  assert_failure
  assert_output --partial 'resolves outside /var/lib/zaro/images'
  [ ! -e /var/lib/zaro/images/h ]
  run zaro container create --name web --image t/hostetc
  assert_failure
  assert_output --partial 'Error: image resolution failed: invalid image reference "t/hostetc": resolves outside /var/lib/zaro/images'
  [ ! -e /var/lib/zaro/containers/web ]
  run zaro image inspect t
  assert_success
}

# A tarball as anyone may hand one over: its top entry someone else's and
# open to all, a root set-uid program, a set-uid program of another owner,
# a block device open to all and a FIFO.
make_evil_tarball() {
  python3 - "$1" <<'PY'
import io, sys, tarfile
def entry(name, kind, mode, uid=0, data=b""):
    t = tarfile.TarInfo(name)
    t.type, t.mode, t.uid, t.gid, t.size = kind, mode, uid, uid, len(data)
    return t, (io.BytesIO(data) if data else None)
ident = open("/usr/bin/id", "rb").read()
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for t, f in [entry(".", tarfile.DIRTYPE, 0o777, 65534),
                 entry("bin", tarfile.DIRTYPE, 0o755),
                 entry("bin/suidid", tarfile.REGTYPE, 0o4755, 0, ident),
                 entry("bin/own", tarfile.REGTYPE, 0o4755, 1000, b"#!/bin/sh\n"),
                 entry("dev", tarfile.DIRTYPE, 0o755)]:
        tar.addfile(t, f)
    disk, _ = entry("dev/disk", tarfile.BLKTYPE, 0o666)
    disk.devmajor, disk.devminor = 7, 0
    tar.addfile(disk)
    tar.addfile(entry("dev/fifo", tarfile.FIFOTYPE, 0o666)[0])
PY
}

@test "imported images and containers are root's alone; no device node, no foreign top directory" {
  make_evil_tarball /run/evil.tar.gz
  # Left wider by an older run.
  mkdir -p /var/lib/zaro/images /var/lib/zaro/containers
  chmod 755 /var/lib/zaro/images /var/lib/zaro/containers
  run zaro image import /run/evil.tar.gz --tag evil
  assert_success
  assert_line "Warning: left out 2 device node(s), FIFO(s) or socket(s): dev/disk, dev/fifo"
  assert_line "Image evil imported to /var/lib/zaro/images/evil"
  local img=/var/lib/zaro/images/evil
  [ ! -e $img/dev/disk ] && [ ! -e $img/dev/fifo ] && [ -d $img/dev ]
  assert_equal "$(stat -c '%U %a' /var/lib/zaro/images $img)" "$(printf 'root 700\nroot 755')"
  # Inside, owners and set-id bits stay as the image has them.
  assert_equal "$(stat -c '%u %a' $img/bin/suidid $img/bin/own)" "$(printf '0 4755\n1000 4755')"

  zaro container create --name evil --image evil
  assert_equal "$(stat -c '%U %a' /var/lib/zaro/containers)" "root 700"
  [ -u /var/lib/zaro/containers/evil/bin/suidid ]
  local path
  for path in $img/bin/suidid /var/lib/zaro/containers/evil/bin/suidid; do
    run runuser -u nobody -- "$path"
    assert_failure
    refute_output --partial 'euid=0'
  done
  zaro container delete evil
}

@test "image import to a nested reference makes its parent" {
  run zaro image import /run/rootfs.tar.gz --tag lib/name
  assert_success
  assert_output "$(printf 'Importing /run/rootfs.tar.gz as lib/name...\nImage lib/name imported to /var/lib/zaro/images/lib/name')"
  [ -x /var/lib/zaro/images/lib/name/bin/busybox ]
}

@test "a pull without the archive keyring names the package to install" {
  [ ! -e /usr/share/keyrings/ubuntu-archive-keyring.gpg ] || skip "ubuntu-keyring is installed"
  run zaro image pull ubuntu:24.04
  assert_failure
  assert_output --partial "archive keyring /usr/share/keyrings/ubuntu-archive-keyring.gpg not found (install the ubuntu-keyring package)"
  [ ! -e /var/lib/zaro/images/ubuntu_24.04 ]
}

@test "image import of a file that is not a tarball removes the target" {
  echo "not a tarball" >/run/bad.tar.gz
  run zaro image import /run/bad.tar.gz --tag bad
  assert_failure
  assert_output --partial "Error: failed to extract tarball: "
  [ ! -e /var/lib/zaro/images/bad ]
  run zaro image import /run/missing.tar.gz --tag bad
  assert_failure
  assert_output --partial "Error: tarball not found: /run/missing.tar.gz"
}

@test "image build fails when a package or run step fails" {
  mkdir -p /run/work && cd /run/work
  printf 'base: fedora:40\n' >Zarofile
  run zaro image build -t x
  assert_failure
  assert_output --partial 'Error: unknown base distro "fedora:40" — specify suite in spec'
  [ ! -e /var/lib/zaro/images/x ]
  run zaro image build -f /run/nope.yaml -t x
  assert_failure
  assert_output --partial "Error: failed to read spec file /run/nope.yaml: "
  run zaro image build
  assert_failure
  assert_output --partial 'required flag(s) "tag" not set'
}

@test "image push prints its notice" {
  run zaro image push anything
  assert_success
  assert_output "$(printf 'Remote registry push not yet configured.\nImages are stored locally at /var/lib/zaro/images/')"
}
