# sandbox: systemd
load helpers

setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  zaro container create --name web --image busybox >/dev/null
}

teardown() {
  local d
  if [[ -n ${HOLDER:-} ]]; then kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; fi
  systemctl stop zaro-test-holder.service 2>/dev/null || true
  if [[ -n ${LOOP:-} ]]; then losetup -d "$LOOP" || true; fi
  while mountpoint -q /run/ovl/m 2>/dev/null; do umount /run/ovl/m; done
  # The sandbox's / is private; a test that made it shared puts it back.
  mount --make-rprivate /
  systemctl stop zaro-container@web.service 2>/dev/null || true
  for d in /var/lib/zaro/containers/web/data /var/lib/zaro/containers/web/srv; do
    while mountpoint -q "$d" 2>/dev/null; do umount "$d"; done
  done
  for d in /var/lib/zaro/volumes/*; do
    [[ -d $d ]] && mountpoint -q "$d" && umount "$d"
  done
  rm -rf /var/lib/zaro/volumes /var/lib/zaro/containers/web/data /var/lib/zaro/containers/web/srv /run/outside /run/held \
    /run/ovl /run/svcdata /run/nsh /run/big /run/big.ready /run/h /run/h.ready
  rm -f /var/lib/zaro/containers/web/escape
}

@test "directory volume: create, list beside a bare directory, inspect, snapshot, backup, delete" {
  run zaro volume create --name data
  assert_success
  assert_output "$(printf 'Creating volume data...\nVolume data created.')"
  run python3 -c 'import json,sys; d=json.load(open("/var/lib/zaro/volumes/data.json")); print(sorted(d), d["file_backed"])'
  assert_output "['created', 'file_backed', 'mountpoint', 'name'] False"
  run zaro volume create --name data
  assert_failure
  assert_output --partial 'volume "data" already exists at /var/lib/zaro/volumes/data'

  mkdir /var/lib/zaro/volumes/stackvol
  echo hello >/var/lib/zaro/volumes/data/f
  run zaro volume list --no-color
  assert_success
  assert_line --index 1 --regexp '^data +- +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} +/var/lib/zaro/volumes/data$'
  assert_line --index 2 --regexp '^stackvol +- +.* +/var/lib/zaro/volumes/stackvol$'

  run zaro volume inspect data --no-color
  assert_line "Volume:      data"
  assert_line "File-backed: false"
  run zaro volume inspect stackvol
  assert_output "$(printf 'Volume: stackvol\nPath:   /var/lib/zaro/volumes/stackvol\nNote:   No metadata file found')"

  run zaro volume snapshot data --name data-copy
  assert_success
  [ "$(cat /var/lib/zaro/volumes/data-copy/f)" = hello ]
  run zaro volume snapshot data --name data-copy
  assert_failure
  assert_output --partial 'already exists'

  cd "$BATS_TEST_TMPDIR"
  run zaro volume backup data
  assert_success
  tar tzf "$BATS_TEST_TMPDIR"/data-backup-*.tar.gz | grep -qx './f'

  run zaro volume resize data --size 1G
  assert_failure
  assert_output --partial 'is not file-backed'

  run zaro volume delete data
  assert_success
  [ ! -e /var/lib/zaro/volumes/data ] && [ ! -e /var/lib/zaro/volumes/data.json ]
  run zaro volume delete nosuch
  assert_success
  assert_output "$(printf 'Deleting volume: nosuch\nVolume nosuch deleted.')"
}

@test "no host user reaches a volume: a set-uid root program written there runs for no one" {
  mkdir -p /var/lib/zaro/volumes && chmod 755 /var/lib/zaro/volumes  # as an older run left it
  run zaro volume create --name data
  assert_success
  # What a container's root may write into its volume.
  cp /usr/bin/id /var/lib/zaro/volumes/data/id && chmod 4755 /var/lib/zaro/volumes/data/id
  [ "$(stat -c %a /var/lib/zaro/volumes)" = 700 ]
  run ! setpriv --reuid 65534 --regid 65534 --clear-groups sh -c /var/lib/zaro/volumes/data/id
  assert_output --partial 'Permission denied'
}

@test "image volume: attach into a running container, grow offline keeping data, shrink refused" {
  run zaro volume create --name img --size 20M
  assert_success
  assert_line "  Image: /var/lib/zaro/volumes/img.img"
  mountpoint -q /var/lib/zaro/volumes/img
  echo keep >/var/lib/zaro/volumes/img/kept

  run zaro volume attach img --target web --mount /data
  assert_success
  assert_line "Volume img attached to web:/data"
  zaro container start web >/dev/null
  wait_until 100 machinectl show web --property=Leader
  run zaro container exec web -- cat /data/kept
  assert_output keep
  zaro container stop web >/dev/null

  run zaro volume resize img --size 40M
  assert_failure
  assert_output --partial 'is attached; detach it before resizing'
  run zaro volume detach img
  assert_success
  run mountpoint -q /var/lib/zaro/containers/web/data
  assert_failure

  run zaro volume resize img --size 10M
  assert_failure
  assert_output --partial 'shrinking to 10M is not supported'
  [ "$(stat -c %s /var/lib/zaro/volumes/img.img)" = $((20 * 1024 * 1024)) ]

  run zaro volume resize img --size 40M
  assert_success
  assert_line "Volume img resized to 40M."
  [ "$(cat /var/lib/zaro/volumes/img/kept)" = keep ]
  size=$(df -B1M --output=size /var/lib/zaro/volumes/img | tail -1 | tr -d ' ')
  [ "$size" -gt 30 ]

  run zaro volume list --no-color
  assert_line --regexp '^img +40M +.* +/var/lib/zaro/volumes/img$'
  umount /var/lib/zaro/volumes/img
  run zaro volume list --no-color
  assert_line --regexp '^img +40M +.* +/var/lib/zaro/volumes/img \(unmounted\)$'
  run zaro volume inspect img --no-color
  assert_line "Mounted:     no"
}

@test "a link in the container's tree never sends an attach onto the host" {
  zaro volume create --name v >/dev/null
  mkdir -p /run/outside /var/lib/zaro/containers/web/srv/inner
  # Absolute links are read inside the tree: /srv here is the tree's /srv.
  ln -s /srv /var/lib/zaro/containers/web/escape
  run zaro volume attach v --target web --mount /escape/inner
  assert_success
  mountpoint -q /var/lib/zaro/containers/web/srv/inner
  run mountpoint -q /srv/inner
  assert_failure
  umount /var/lib/zaro/containers/web/srv/inner
  # A link to a directory missing in the tree is not created through.
  rm /var/lib/zaro/containers/web/escape
  ln -s /run/outside /var/lib/zaro/containers/web/escape
  run zaro volume attach v --target web --mount /escape/inner
  assert_failure
  assert_output --partial "failed to create mount point"
  [ ! -e /run/outside/inner ]
  [ ! -e /var/lib/zaro/containers/web/run/outside ]
  # ".." stops at the tree's top.
  run zaro volume attach v --target web --mount ../../../../run
  assert_success
  run mountpoint -q /run/outside
  assert_failure
  mountpoint -q /var/lib/zaro/containers/web/run
  umount /var/lib/zaro/containers/web/run
}

@test "detach keeps the records of mounts it could not remove; stacked attaches all come off" {
  zaro volume create --name v >/dev/null
  zaro volume attach v --target web --mount /srv >/dev/null
  zaro volume attach v --target web --mount /srv >/dev/null
  run python3 -c 'import json; print(len(json.load(open("/var/lib/zaro/volumes/v.json"))["attachments"]))'
  assert_output 2
  # Something else mounted over the volume there is not the volume's mount: left alone.
  mount -t tmpfs other /var/lib/zaro/containers/web/srv
  run zaro volume detach v
  assert_success
  mountpoint -q /var/lib/zaro/containers/web/srv
  umount /var/lib/zaro/containers/web/srv
  zaro volume attach v --target web --mount /srv >/dev/null
  run zaro volume detach v
  assert_success
  assert_line "Volume v detached."
  run mountpoint -q /var/lib/zaro/containers/web/srv
  assert_failure
}

@test "volume delete refuses a volume attached by record or mounted into a tree; nothing is lost" {
  local kind
  for kind in dir image; do
    if [ $kind = image ]; then zaro volume create --name v2 --size 8M >/dev/null; else zaro volume create --name v2 >/dev/null; fi
    echo precious >/var/lib/zaro/volumes/v2/f
    zaro volume attach v2 --target web --mount /data >/dev/null
    run zaro volume delete v2
    assert_failure 1
    assert_output --partial "Error: volume \"v2\" is attached to web:/data; detach it first (zaro volume detach v2); nothing deleted"
    [ "$(cat /var/lib/zaro/containers/web/data/f)" = precious ]
    zaro volume detach v2 >/dev/null
    # A bind mount no record names keeps the data too.
    mkdir -p /var/lib/zaro/containers/web/srv
    mount --bind /var/lib/zaro/volumes/v2 /var/lib/zaro/containers/web/srv
    run zaro volume delete v2
    assert_failure 1
    assert_output --partial "is mounted at /var/lib/zaro/containers/web/srv; unmount it first; nothing deleted"
    [ "$(cat /var/lib/zaro/containers/web/srv/f)" = precious ]
    umount /var/lib/zaro/containers/web/srv
    run zaro volume delete v2
    assert_success
    assert_line "Volume v2 deleted."
  done
}

# Holds a bind of $1 at /run/held in a mount namespace of its own (with
# propagation $2, private by default), until killed.
hold_elsewhere() {
  mkdir -p /run/held
  unshare -m --propagation "${2:-private}" sh -c 'mount --bind "$1" /run/held && exec sleep 600' sh "$1" &
  HOLDER=$!
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q ' /run/held ' "/proc/$HOLDER/mountinfo" 2>/dev/null && return
    sleep 0.1
  done
  fail "the bind in the other namespace never appeared"
}

# Runs a service that binds $1 at /run/svcdata and writes there, as an
# administrator's unit would; HOLDER_PID is its main process.
hold_in_service() {
  systemd-run --quiet --unit zaro-test-holder -p BindPaths="$1:/run/svcdata" \
    sh -c 'while :; do date >>/run/svcdata/log; sleep 1; done'
  wait_for_unit_active zaro-test-holder.service
  HOLDER_PID=$(systemctl show -P MainPID zaro-test-holder.service)
  wait_until 300 grep -q ' /run/svcdata ' "/proc/$HOLDER_PID/mountinfo"
}

# Binds $1 at /run/held in a mount namespace that no process lives in, held
# only by a bind of its nsfs file at /run/nsh/mnt inside the private
# namespace of $HOLDER, which then lets go of its own copy of the volume.
# The kernel refuses (EINVAL) to bind the file of a namespace whose id is
# below the binder's, and reuses freed ids: a refused namespace is given up
# for a fresh one, and a binder that gets none for a fresh binder.
hold_by_nsfs() {
  local try
  mkdir -p /run/held
  for ((try = 0; try < 5; try++)); do
    unshare -m --propagation private sh -c '
      mkdir -p /run/nsh && mount -t tmpfs nsh /run/nsh && touch /run/nsh/mnt || exit 1
      for t in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        unshare -m sh -c "mount --bind \"\$0\" /run/held && exec sleep 600" "$1" &
        inner=$!
        until grep -q " /run/held " /proc/$inner/mountinfo 2>/dev/null; do sleep 0.05; done
        bound=
        mount --bind /proc/$inner/ns/mnt /run/nsh/mnt 2>/dev/null && bound=1
        kill $inner
        wait $inner
        [ -n "$bound" ] && break
      done
      [ -n "$bound" ] || exit 1
      if mountpoint -q "$1"; then umount "$1"; fi
      touch /run/nsh/ready
      exec sleep 600' sh "$1" &
    HOLDER=$!
    while kill -0 "$HOLDER" 2>/dev/null && [ ! -e "/proc/$HOLDER/root/run/nsh/ready" ]; do sleep 0.1; done
    [ -e "/proc/$HOLDER/root/run/nsh/ready" ] && return
    wait "$HOLDER" 2>/dev/null || true
  done
  HOLDER=
  fail "no namespace could be held by its nsfs file"
}

# Mounts an overlay at /run/ovl/m with its lower directory inside the volume
# $1 (lower), named through a link (link) or through a bind of the volume
# unmounted since (gone-bind), or its upper and work directories inside it.
overlay_over() {
  mkdir -p /run/ovl/lo /run/ovl/up /run/ovl/wk /run/ovl/m "$1/sub/up" "$1/sub/wk"
  case $2 in
  lower) mount -t overlay ovl -o "lowerdir=$1/sub,upperdir=/run/ovl/up,workdir=/run/ovl/wk" /run/ovl/m ;;
  lower-plus) mount -t overlay ovl -o "lowerdir+=$1/sub,upperdir=/run/ovl/up,workdir=/run/ovl/wk" /run/ovl/m ;;
  link)
    ln -s "$1/sub" /run/ovl/link
    mount -t overlay ovl -o "lowerdir=/run/ovl/link,upperdir=/run/ovl/up,workdir=/run/ovl/wk" /run/ovl/m
    ;;
  gone-bind)
    mkdir -p /run/ovl/b
    mount --bind "$1" /run/ovl/b
    mount -t overlay ovl -o "lowerdir=/run/ovl/b/sub,upperdir=/run/ovl/up,workdir=/run/ovl/wk" /run/ovl/m
    umount /run/ovl/b
    ;;
  *) mount -t overlay ovl -o "lowerdir=/run/ovl/lo,upperdir=$1/sub/up,workdir=$1/sub/wk" /run/ovl/m ;;
  esac
}

# Each case: how the volume is held, and the propagation of / (the sandbox's
# is private, a real host's shared, so a service's namespace is a slave of it).
@test "volume delete refuses while any part is bound in any namespace, under an overlay or a loop device; nothing is lost" {
  local vols=/var/lib/zaro/volumes kind case how prop want was
  for kind in image dir; do
    for case in sub-here:private whole-elsewhere:private sub-elsewhere:private service:shared slave-elsewhere:shared \
      nsfs-elsewhere:shared nsfs-covered-elsewhere:shared overlay-lower:shared overlay-lower-plus:shared overlay-link:shared overlay-gone-bind:shared overlay-upper:shared \
      loop-inside:shared loop-image:shared service-without-bind:shared; do
      how=${case%:*} prop=${case#*:}
      # A directory volume has no device to ask: docs/volume.md says what its check cannot see.
      [ $how = loop-image ] || [ $how = overlay-gone-bind ] && [ $kind = dir ] && continue
      mount --make-r"$prop" /
      if [ $kind = image ]; then zaro volume create --name vv --size 8M >/dev/null; else zaro volume create --name vv >/dev/null; fi
      mkdir "$vols/vv/sub"
      echo precious >"$vols/vv/sub/f"
      case $how in
      sub-here)
        mkdir -p /var/lib/zaro/containers/web/srv
        mount --bind "$vols/vv/sub" /var/lib/zaro/containers/web/srv
        want="is mounted at /var/lib/zaro/containers/web/srv; unmount it first"
        ;;
      whole-elsewhere | sub-elsewhere)
        if [ $how = whole-elsewhere ]; then hold_elsewhere "$vols/vv"; else hold_elsewhere "$vols/vv/sub"; fi
        want="/run/held (in the mount namespace of process $HOLDER, sleep)"
        ;;
      service)
        hold_in_service "$vols/vv/sub"
        want="/run/svcdata (in the mount namespace of process $HOLDER_PID, sh)"
        ;;
      slave-elsewhere)
        hold_elsewhere "$vols/vv" slave
        want="/run/held (in the mount namespace of process $HOLDER, sleep)"
        ;;
      nsfs-elsewhere)
        hold_by_nsfs "$vols/vv"
        want="/run/held (in the mount namespace no process lives in, held at /run/nsh/mnt in the mount namespace of process $HOLDER, sleep)"
        ;;
      nsfs-covered-elsewhere)
        # Held by a second bind too, and the first one covered by a file:
        # the namespace is reached through the second.
        hold_by_nsfs "$vols/vv"
        nsenter -t "$HOLDER" -m sh -c 'touch /run/nsh/mnt2 /run/nsh/cover &&
          mount --bind /run/nsh/mnt /run/nsh/mnt2 && mount --bind /run/nsh/cover /run/nsh/mnt'
        want="/run/held (in the mount namespace no process lives in, held at /run/nsh/mnt2 in the mount namespace of process $HOLDER, sleep)"
        ;;
      overlay-lower)
        overlay_over "$vols/vv" lower
        want="/run/ovl/m (an overlay over $vols/vv/sub)"
        ;;
      overlay-lower-plus)
        overlay_over "$vols/vv" lower-plus
        want="/run/ovl/m (an overlay over $vols/vv/sub)"
        ;;
      overlay-link)
        overlay_over "$vols/vv" link
        want="/run/ovl/m (an overlay over /run/ovl/link)"
        ;;
      overlay-gone-bind)
        overlay_over "$vols/vv" gone-bind
        want="is in use: its file system on /dev/loop"
        ;;
      overlay-upper)
        overlay_over "$vols/vv" upper
        want="/run/ovl/m (an overlay over $vols/vv/sub/up)"
        ;;
      loop-inside)
        truncate -s 1M "$vols/vv/sub/disk"
        LOOP=$(losetup -f --show "$vols/vv/sub/disk")
        want="is in use by the loop device $LOOP (over $vols/vv/sub/disk); detach it first"
        ;;
      loop-image)
        LOOP=$(losetup -f --show "$vols/vv.img")
        want="is in use by the loop device $LOOP (over $vols/vv.img); detach it first"
        ;;
      service-without-bind)
        # Its copy of the volume's mount goes with the unmount: no use.
        systemd-run --quiet --unit zaro-test-holder -p PrivateTmp=yes sleep 600
        wait_for_unit_active zaro-test-holder.service
        want=
        ;;
      esac
      # A refused delete leaves the volume's own mount as it was (mounted back, when it was taken down).
      was=$(findmnt -no SOURCE,VFS-OPTIONS,PROPAGATION --mountpoint "$vols/vv" || true)
      run zaro volume delete vv
      if [ -z "$want" ]; then
        assert_success
        assert_line "Volume vv deleted."
        systemctl stop zaro-test-holder.service
        continue
      fi
      assert_failure 1
      assert_output --partial "Error: volume \"vv\" is "
      assert_output --partial "$want"
      assert_output --partial "; nothing deleted"
      [ "$(cat "$vols/vv/sub/f")" = precious ] || fail "$kind $how: data lost"
      [ -f "$vols/vv.json" ] || fail "$kind $how: record lost"
      if [ $kind = image ]; then
        [ -f "$vols/vv.img" ] || fail "$kind $how: image lost"
        mountpoint -q "$vols/vv" || fail "$kind $how: unmounted"
        [ "$(findmnt -no SOURCE,VFS-OPTIONS,PROPAGATION --mountpoint "$vols/vv")" = "$was" ] ||
          fail "$kind $how: mounted back otherwise than it was ($was)"
      fi

      case $how in
      sub-here) umount /var/lib/zaro/containers/web/srv ;;
      *-elsewhere)
        kill "$HOLDER"
        wait "$HOLDER" 2>/dev/null || true
        HOLDER=
        ;;
      service) systemctl stop zaro-test-holder.service ;;
      overlay-*) umount /run/ovl/m ;;
      loop-*)
        losetup -d "$LOOP"
        LOOP=
        ;;
      esac
      run zaro volume delete vv
      assert_success
      assert_line "Volume vv deleted."
      [ ! -e "$vols/vv" ]
    done
  done
}

@test "volume delete decides beside a namespace whose mount table passes 20 MB" {
  local vols=/var/lib/zaro/volumes long=/run/big i
  zaro volume create --name vv >/dev/null
  echo precious >"$vols/vv/f"
  # Each bind's line names its point and root of some 3,800 characters.
  for ((i = 0; i < 19; i++)); do long+=/$(printf 'd%.0s' {1..200}); done
  mkdir -p "$long" /run/held
  unshare -m --propagation private python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
def bind(src, dst):
    if libc.mount(src.encode(), dst.encode(), None, 4096, None) != 0:
        sys.exit("mount: " + os.strerror(ctypes.get_errno()))
for _ in range(2600):
    bind(sys.argv[1], sys.argv[1])
bind(sys.argv[2], "/run/held")
open("/run/big.ready", "w").close()
os.execvp("sleep", ["sleep", "600"])' "$long" "$vols/vv" &
  HOLDER=$!
  wait_until 600 test -e /run/big.ready
  [ "$(wc -c <"/proc/$HOLDER/mountinfo")" -gt 20000000 ]
  run zaro volume delete vv
  assert_failure 1
  assert_output --partial "is mounted at /run/held (in the mount namespace of process $HOLDER, sleep); unmount it first"
  [ "$(cat "$vols/vv/f")" = precious ]
  nsenter -t "$HOLDER" -m umount /run/held
  run zaro volume delete vv
  assert_success
  assert_line "Volume vv deleted."
  [ ! -e "$vols/vv" ]
}

# Holds $1 mount namespaces as nobody, each by a bind of its nsfs file at
# /run/h/<i> in nobody's own user and mount namespace, whose process (sleep)
# is HOLDER; and two more held only inside the one at /run/h/$2, at /run/h/a
# and /run/h/b there. One process makes them all, each from a namespace
# without /run/h, so no table holds another's binds. The kernel binds the
# file of a namespace only into an older one, and takes namespace ids from a
# batch per processor: all are made on one, each newer than the one before.
hold_many_as_nobody() {
  mkdir -p /run/h
  setpriv --reuid=nobody --regid=nogroup --clear-groups unshare -Urm python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
NEWNS, BIND = 0x20000, 4096
def ok(rc, what):
    if rc != 0:
        sys.exit(what + ": " + os.strerror(ctypes.get_errno()))
def mine():
    return os.open("/proc/self/ns/mnt", os.O_RDONLY)
def hold(at, binder):
    ok(libc.setns(bare, NEWNS), "setns")
    ok(libc.unshare(NEWNS), "unshare")
    ns = mine()
    ok(libc.setns(binder, NEWNS), "setns")
    open(at, "w").close()
    ok(libc.mount(b"/proc/self/fd/%d" % ns, at.encode(), None, BIND, None), "bind " + at)
    os.close(ns)
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
ok(libc.unshare(NEWNS), "unshare")
ok(libc.mount(b"h", b"/run/h", b"tmpfs", 0, None), "mount")
home = mine()
ok(libc.unshare(NEWNS), "unshare")
ok(libc.umount2(b"/run/h", 2), "umount")
bare = mine()
for i in range(int(sys.argv[1])):
    hold("/run/h/%d" % i, home)
outer = os.open("/run/h/" + sys.argv[2], os.O_RDONLY)
ok(libc.setns(outer, NEWNS), "setns")
ok(libc.mount(b"h", b"/run/h", b"tmpfs", 0, None), "mount")
hold("/run/h/a", outer)
hold("/run/h/b", outer)
ok(libc.setns(home, NEWNS), "setns")
print("ready", flush=True)
os.execvp("sleep", ["sleep", "600"])' "$1" "$2" >/run/h.ready &
  HOLDER=$!
  wait_until 600 grep -qx ready /run/h.ready
}

# peak_processes TRACE: the most processes that lived at once in an
# `strace -f -q -e trace=clone,clone3,fork,vfork` trace, its first included.
peak_processes() {
  awk '
    /(clone3?|v?fork)(\(| resumed>).*\) += [0-9]+$/ { if (!($NF in gone)) { live[$NF]; n++ } }
    / \+\+\+ (exited|killed)/ { if ($1 in live) { delete live[$1]; n-- } gone[$1] }
    n > peak { peak = n }
    END { print peak + 1 }' "$1"
}

# The check visits what another user may make by the thousand one namespace
# at a time through one child, and still finds a bind in a namespace held
# only inside one of them, after a sibling there.
@test "volume delete beside 3,000 namespaces held by nobody runs at most one child at a time and still finds a bind in one" {
  local vols=/var/lib/zaro/volumes
  zaro volume create --name vv >/dev/null
  zaro volume create --name kept >/dev/null
  echo precious >"$vols/kept/f"
  hold_many_as_nobody 3000 1500
  mkdir -p /run/held
  nsenter --mount="/proc/$HOLDER/root/run/h/1500" nsenter --mount=/run/h/b mount --bind "$vols/kept" /run/held
  run strace -f -q -o "$BATS_TEST_TMPDIR/procs" -e trace=clone,clone3,fork,vfork zaro volume delete vv
  assert_success
  assert_line "Volume vv deleted."
  # The command and its one visitor.
  [ "$(peak_processes "$BATS_TEST_TMPDIR/procs")" -le 2 ] ||
    fail "$(peak_processes "$BATS_TEST_TMPDIR/procs") processes at once"
  run zaro volume delete kept
  assert_failure 1
  assert_output --partial "is mounted at /run/held (in the mount namespace no process lives in, held at /run/h/b in the mount namespace held at /run/h/1500 in the mount namespace of process $HOLDER, sleep); unmount it first; nothing deleted"
  [ "$(cat "$vols/kept/f")" = precious ]
}

@test "a snapshot whose record cannot be saved fails and leaves no copy" {
  run zaro volume create --name empty
  assert_success
  # No file may grow: the copy of an empty volume still works, the record cannot be written.
  run bash -c 'trap "" XFSZ; ulimit -f 0; exec zaro volume snapshot empty --name empty-snap'
  assert_failure
  assert_output --partial "Error: failed to save snapshot record: "
  [[ ! -e /var/lib/zaro/volumes/empty-snap && ! -e /var/lib/zaro/volumes/empty-snap.json ]]
  run zaro volume snapshot empty --name empty-snap
  assert_success
}

@test "an attachment whose record cannot be saved fails the attach" {
  run zaro volume create --name rec
  assert_success
  run bash -c 'trap "" XFSZ; ulimit -f 0; exec zaro volume attach rec --target web --mount /data'
  assert_failure
  assert_output --partial "Error: volume rec is attached to web:/data, but the attachment could not be recorded"
  run zaro volume detach rec
  assert_success
}

@test "hostile volume, snapshot and target names are refused before anything is touched" {
  for args in "create --name .." "create --name a/b" "create --name .hidden" "snapshot x --name .hidden" \
              "inspect .." "snapshot x --name ../y" \
              "attach v --target ../x --mount /d" "delete ." "backup a/b"; do
    # shellcheck disable=SC2086
    run zaro volume $args
    assert_failure
    assert_output --partial "invalid"
  done
  [ ! -e /var/lib/zaro/y ]
  # A new volume's name is a plain word: it reaches mount, nspawn's --bind
  # (where ":" separates) and unit files as typed.
  local name
  for name in $'a\xffb' 'a b' '-x' 'a:b' $'a\e[2Jb'; do
    run zaro volume create --name "$name"
    assert_failure
    assert_line --index 0 --partial 'Error: invalid volume name'
    refute_output --partial 'Creating'
  done
  run zaro volume create --name 'a:b'
  assert_line --index 0 'Error: invalid volume name "a:b": only letters, digits, "_", "-" and "." are allowed'
  [ -z "$(ls -A /var/lib/zaro/volumes 2>/dev/null)" ]
}

@test "a volume name ending in .img or .json is refused, and delete acts only on a recorded volume" {
  zaro volume create --name logs --size 8M >/dev/null
  echo keep >/var/lib/zaro/volumes/logs/kept
  zaro volume create --name keep >/dev/null
  for args in "delete logs.img" "delete keep.json" "create --name x.img" "create --name x.json" \
              "snapshot keep --name logs.img" "resize logs.img --size 16M"; do
    # shellcheck disable=SC2086
    run zaro volume $args
    assert_failure 1
    assert_output --partial 'must not end in ".img" or ".json"'
    refute_output --partial deleted
  done
  [ -f /var/lib/zaro/volumes/logs.img ] && [ -f /var/lib/zaro/volumes/keep.json ]
  [ "$(cat /var/lib/zaro/volumes/logs/kept)" = keep ]
  # A directory no record names (a stack's data) is not deleted as a volume.
  mkdir /var/lib/zaro/volumes/stackdata
  run zaro volume delete stackdata
  assert_failure 1
  assert_line 'Error: volume "stackdata" has no record in /var/lib/zaro/volumes; nothing deleted'
  [ -d /var/lib/zaro/volumes/stackdata ]
  run zaro volume delete logs
  assert_success
  [ ! -e /var/lib/zaro/volumes/logs.img ]
}

@test "a resize killed half-way is finished by the next command on the volume" {
  zaro volume create --name grow --size 20M >/dev/null
  echo keep >/var/lib/zaro/volumes/grow/kept
  # resize2fs stands still until killed, after the image has grown.
  printf '#!/bin/sh\necho $$ >/run/in-resize2fs\nexec sleep 1000\n' >/usr/local/bin/resize2fs
  chmod 755 /usr/local/bin/resize2fs
  zaro volume resize grow --size 40M >/run/resize.log 2>&1 &
  pid=$!
  wait_until 100 test -s /run/in-resize2fs
  kill -9 $pid
  # The program dies with the command: nothing works on the image after it.
  wait_until 100 bash -c "! kill -0 $(cat /run/in-resize2fs)"
  rm /usr/local/bin/resize2fs /run/in-resize2fs
  run mountpoint -q /var/lib/zaro/volumes/grow
  assert_failure  # unmounted, and the record still says 20M
  [ "$(jq -r .size /var/lib/zaro/volumes/grow.json)" = 20M ]

  run zaro volume inspect grow --no-color
  assert_success
  assert_line 'Finishing the interrupted resize of volume grow to 40M...'
  assert_line 'Size:        40M'
  assert_line 'Mounted:     yes'
  [ "$(cat /var/lib/zaro/volumes/grow/kept)" = keep ]
  size=$(df -B1M --output=size /var/lib/zaro/volumes/grow | tail -1 | tr -d ' ')
  [ "$size" -gt 30 ]
  [ ! -e /var/lib/zaro/volume-steps/grow.resize ]
  umount /var/lib/zaro/volumes/grow
  run e2fsck -fn /var/lib/zaro/volumes/grow.img
  assert_success
  run zaro volume delete grow
  assert_success
  [ ! -e /var/lib/zaro/volumes/grow.img ] && [ ! -e /var/lib/zaro/volumes/grow.json ]
}

# An image that can no longer be grown (here: wiped) keeps inspect failing,
# but never keeps the volume from being deleted.
@test "a killed resize that cannot be finished never blocks the delete" {
  zaro volume create --name stuck --size 20M >/dev/null
  kill_in resize2fs volume resize stuck --size 40M
  [ -e /var/lib/zaro/volume-steps/stuck.resize ]
  img=/var/lib/zaro/volumes/stuck.img
  : >$img && truncate -s 40M $img
  run zaro volume inspect stuck
  assert_failure
  assert_output --partial 'volume "stuck": an interrupted resize could not be finished'
  run zaro volume delete stuck
  assert_success
  assert_line 'Volume stuck deleted.'
  [ ! -e $img ] && [ ! -e /var/lib/zaro/volumes/stuck.json ] && [ ! -e /var/lib/zaro/volumes/stuck ]
  [ ! -e /var/lib/zaro/volume-steps/stuck.resize ]
}

# Runs `zaro ARGS...` in the background until it starts PROGRAM, here a
# stand-in that waits, and kills it with SIGKILL there.
kill_in() {
  local program=$1 pid
  shift
  printf '#!/bin/sh\ntouch /run/in-%s\nexec sleep 1000\n' "$program" >"/usr/local/bin/$program"
  chmod 755 "/usr/local/bin/$program"
  zaro "$@" >/dev/null 2>&1 &
  pid=$!
  wait_until 100 test -e "/run/in-$program"
  kill -9 "$pid"
  wait "$pid" || true
  rm -f "/usr/local/bin/$program" "/run/in-$program"
}

# Every entry and mount in the volumes directory belongs to a recorded volume.
all_recorded() {
  local e n m
  for e in /var/lib/zaro/volumes/* /var/lib/zaro/volumes/.[!.]*; do
    [[ -e $e || -L $e ]] || continue
    n=${e%.json}
    n=${n%.img}
    [[ $n == */.records.lock || -f $n.json ]] || { echo "unrecorded: $e"; return 1; }
  done
  for m in $(findmnt -rn -o TARGET | grep '^/var/lib/zaro/volumes/' || true); do
    [[ -f $m.json ]] || { echo "unrecorded mount: $m"; return 1; }
  done
}

@test "a create or snapshot killed at any step is finished or cleared by the next command on the name" {
  # Killed while formatting: nothing is recorded yet, so the next create clears it and starts afresh.
  kill_in mkfs.ext4 volume create --name k --size 16M
  run zaro volume list
  refute_output --partial k
  run zaro volume create --name k --size 16M
  assert_success
  assert_line 'Clearing what an interrupted creation of volume k left...'
  assert_line 'Volume k created.'
  mountpoint -q /var/lib/zaro/volumes/k
  all_recorded
  zaro volume delete k >/dev/null

  # Killed while mounting: the record was written, so the next command finishes the volume.
  kill_in mount volume create --name k --size 16M
  run zaro volume inspect k --no-color
  assert_success
  assert_line 'Finishing the interrupted creation of volume k...'
  assert_line 'Mounted:     yes'
  all_recorded
  run zaro volume delete k
  assert_success
  assert_line 'Volume k deleted.'
  [ -z "$(ls -A /var/lib/zaro/volumes | grep -v '^\.records\.lock$')" ]

  # Killed while copying: the partial copy is never listed and goes with the next snapshot.
  zaro volume create --name src >/dev/null
  echo keep >/var/lib/zaro/volumes/src/f
  kill_in cp volume snapshot src --name s
  run zaro volume list --no-color
  refute_output --partial ' s '
  refute_output --partial staging
  all_recorded
  run zaro volume snapshot src --name s
  assert_success
  [ "$(cat /var/lib/zaro/volumes/s/f)" = keep ]
  all_recorded
  # The copy died with the command that ran it.
  run pgrep -fx 'sleep 1000'
  assert_failure

  # Killed between naming the record's temporary and renaming it: the record was never
  # written, so the next create clears the temporary with the rest, and so does a delete.
  mkdir -p /var/lib/zaro/volume-steps
  touch /var/lib/zaro/volume-steps/k.create
  echo '{"name":"k"}' >/var/lib/zaro/volumes/.k.json.tmp-000001
  echo '{"name":"t"}' >/var/lib/zaro/volumes/.t.json.tmp-000001
  run zaro volume create --name k --size 16M
  assert_success
  assert_line 'Clearing what an interrupted creation of volume k left...'
  [ ! -e /var/lib/zaro/volumes/.k.json.tmp-000001 ]
  run zaro volume delete t
  assert_success
  [ ! -e /var/lib/zaro/volumes/.t.json.tmp-000001 ]
  all_recorded
}

@test "kill -9 at random moments of volume create and snapshot leaves nothing unrecorded" {
  zaro volume create --name src >/dev/null
  echo keep >/var/lib/zaro/volumes/src/f
  local i pid
  for i in 1 2 3 4 5 6; do
    zaro volume create --name k --size 16M >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%03d' $((i * 3)))"  # a create takes some 20 ms here
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" || true
    zaro volume snapshot src --name s >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%03d' "$i")"  # a snapshot some 8 ms
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" || true
    # The next command on each name settles it; then nothing is left unrecorded.
    run zaro volume delete k
    assert_success
    run zaro volume delete s
    assert_success
    all_recorded
    [[ ! -e /var/lib/zaro/volumes/k && ! -e /var/lib/zaro/volumes/s && ! -e /var/lib/zaro/volumes/k.img ]]
  done
}

@test "parallel creates and snapshots of one name: one succeeds, the others find it there" {
  zaro volume create --name src >/dev/null
  head -c 4M /dev/urandom >/var/lib/zaro/volumes/src/blob
  local i ok
  for i in $(seq 10); do zaro volume create --name p >"/run/create.$i" 2>&1 & done
  for i in $(seq 10); do zaro volume snapshot src --name snap >"/run/snap.$i" 2>&1 & done
  wait
  for kind in create snap; do
    ok=$(grep -l -e 'Volume p created' -e 'Snapshot snap created' /run/$kind.* | wc -l)
    [ "$ok" = 1 ] || { cat /run/$kind.*; false; }
    [ "$(grep -l 'already exists' /run/$kind.* | wc -l)" = 9 ]
  done
  cmp /var/lib/zaro/volumes/src/blob /var/lib/zaro/volumes/snap/blob
  [ "$(ls -A /var/lib/zaro/volumes/snap)" = blob ]
  all_recorded
}

# A killed copy into a volume, through a container it was bound into,
# leaves a record; the volume's delete takes it along.
@test "volume delete removes the records of killed copies into it" {
  mkdir -p /run/vsrc/conf
  echo a >/run/vsrc/conf/a
  echo b >/run/vsrc/conf/b
  local v
  zaro volume create --name dirvol >/dev/null
  zaro volume create --name imgvol --size 20M >/dev/null
  for v in dirvol imgvol; do
    mkdir -p "/var/lib/zaro/volumes/$v/conf" /var/lib/zaro/containers/web/data
    mount --bind "/var/lib/zaro/volumes/$v" /var/lib/zaro/containers/web/data
    run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=2 \
      zaro container cp /run/vsrc/conf web:/data
    assert_failure 137
    umount /var/lib/zaro/containers/web/data
    run find /var/lib/zaro/copies -type f
    refute_output ""
    if [ $v = imgvol ]; then
      # Refused by the last check, after its unmount: the records stay for the next copy.
      mkdir -p "/var/lib/zaro/volumes/$v/sub"
      overlay_over "/var/lib/zaro/volumes/$v" gone-bind
      run zaro volume delete "$v"
      assert_failure
      assert_output --partial "is in use: its file system on /dev/loop"
      run find /var/lib/zaro/copies -type f
      refute_output ""
      umount /run/ovl/m
    else
      # Refused at the removal, by a mount inside it: the records stay too.
      mkdir -p "/var/lib/zaro/volumes/$v/cache"
      mount -t tmpfs cache "/var/lib/zaro/volumes/$v/cache"
      run zaro volume delete "$v"
      assert_failure
      assert_output --partial "mounts are inside"
      run find /var/lib/zaro/copies -type f
      refute_output ""
      umount "/var/lib/zaro/volumes/$v/cache"
    fi
    run zaro volume delete "$v"
    assert_success
    run find /var/lib/zaro/copies -mindepth 1
    assert_output ""
  done
}

@test "a link at a volume's name goes with its delete, and what it leads to is neither unmounted nor emptied" {
  mkdir -p /run/other
  mount -t tmpfs other /run/other
  echo data >/run/other/x
  zaro volume create --name lk >/dev/null
  rmdir /var/lib/zaro/volumes/lk
  ln -s /run/other /var/lib/zaro/volumes/lk
  run zaro volume delete lk
  assert_success
  [ ! -L /var/lib/zaro/volumes/lk ] && [ ! -e /var/lib/zaro/volumes/lk.json ]
  mountpoint -q /run/other
  [ "$(cat /run/other/x)" = data ]
  umount /run/other
}
