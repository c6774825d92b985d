# sandbox: plain
# Containers of the proot backend: real proot over a BusyBox tree, no service
# manager. The tests share one sandbox and clean up their containers.
load helpers
bats_require_minimum_version 1.5.0

DATA=/var/lib/zaro/proot
C=$DATA/containers

setup_file() {
  make_busybox_rootfs "$DATA/images/busybox"
  # An entry program that says who it is and stays up.
  printf '#!/bin/sh\necho "hello from $CONTAINER_NAME ($PORT_80)"\nexec sleep 1000\n' >"$DATA/images/busybox/init"
  chmod 755 "$DATA/images/busybox/init"
}

teardown() {
  local n
  for n in web ghost box pe; do
    zaro --backend proot container delete --force "$n" >/dev/null 2>&1 || true
    rm -rf "${C:?}/$n"
  done
  # shellcheck disable=SC2086 # one word a process
  [[ -z ${STRAY:-} ]] || kill $STRAY 2>/dev/null || true
  [[ -z ${LOOP:-} ]] || losetup -d "$LOOP" 2>/dev/null || true
  rm -rf /run/v1 /run/v1-bin /run/roothome /run/proot-ran /run/gout
  rm -rf "$DATA/images/suid" /var/tmp/x /var/lib/zaro/host-secret /run/private /run/later /run/no-such-volume /run/user-guest /run/host-only /run/target
}

proot_of() { jq -r .pid "$C/$1/state.json"; }
# The host uid (and gid) a container's guest runs as, from its record.
guest_id() { sed -n 's/^uid: //p' "$C/$1/config.yaml"; }

@test "proot container: create from an image, start, logs, exec, stop, delete" {
  run zaro --backend proot container create --name web --image busybox --env A=1,B=2
  assert_success
  [ -x "$C/web/rootfs/bin/busybox" ]
  local id
  id=$(guest_id web)
  run cat "$C/web/config.yaml"
  assert_output "$(printf 'name: web\nimage: busybox\nrootfs: %s/web/rootfs\nenv:\n    - A=1\n    - B=2\nnetwork: zarobr0\nuid: %s\ngid: %s' "$C" "$id" "$id")"
  [ "$id" -ge 1879048192 ] && [ "$id" -lt $((1879048192 + 65536)) ]
  run jq -c '[keys_unsorted, .status, .pid, .started_at, .stopped_at]' "$C/web/state.json"
  assert_output '[["name","status","pid","created_at","started_at","stopped_at"],"created",0,"0001-01-01T00:00:00Z","0001-01-01T00:00:00Z"]'
  run zaro --backend proot container create --name web --image busybox
  assert_failure
  assert_line 'Error: container "web" already exists'

  # Parallel starts: one wins, the others find it running; one proot runs.
  local i ok=0
  for i in 1 2 3 4 5 6 7 8; do
    zaro --backend proot container start web >"$BATS_TEST_TMPDIR/start.$i" 2>&1 &
  done
  for i in 1 2 3 4 5 6 7 8; do
    wait -n && ok=$((ok + 1)) || true
  done
  assert_equal "$ok" 1
  assert_equal "$(pgrep -c -x proot)" 1
  pid=$(proot_of web)
  [ "$(jq -r .status "$C/web/state.json")" = running ]
  # proot runs as the init of the guest's own PID namespace, under unshare.
  [ "$(cat /proc/"$pid"/comm)" = unshare ]
  run zaro --no-color --backend proot container list
  assert_success
  assert_line --regexp '^web +running +- +BusyBox$'
  run zaro --backend proot container start web
  assert_failure
  assert_line "Error: container \"web\" is already running (pid $pid)"

  wait_until 50 grep -q 'hello from web' "$C/web/logs/current.log"
  run zaro --backend proot container logs web
  assert_success
  assert_line --index 0 --regexp '^\[zaro\] Container web starting at [0-9T:-]+(Z|[+-][0-9:]+)$'
  assert_line --index 1 '[zaro] proot=/usr/bin/proot'
  assert_line --index 2 "[zaro] rootfs=$C/web/rootfs"
  assert_line --index 3 '[zaro] entrypoint=/init '
  assert_line --index 4 'hello from web ()'
  run zaro --backend proot container logs --tail 2 web
  assert_output 'hello from web ()'

  run zaro --backend proot container exec web -- sh -c 'echo "$CONTAINER_NAME $A $B $TMPDIR"; cat /etc/hostname'
  assert_success
  assert_output "$(printf 'web 1 2 \nbusybox')"
  run zaro --backend proot container exec web -- sh -c 'exit 3'
  assert_failure
  assert_line 'Error: exit status 3'
  run zaro --backend proot container exec web -- -r /
  assert_failure
  assert_line "Error: exec: command \"-r\" must not begin with '-'"

  run zaro --backend proot container delete web
  assert_failure
  assert_line 'Error: container "web" is running — stop it first or use --force'

  # proot ignores SIGTERM and its death would leave what it runs: the stop
  # ends the whole process group, entry program included.
  run zaro --backend proot container stop web
  assert_success
  run pgrep -s "$pid"
  assert_failure
  run jq -r '.status, .pid, (.stopped_at != "0001-01-01T00:00:00Z")' "$C/web/state.json"
  assert_output "$(printf 'stopped\n0\ntrue')"
  run zaro --backend proot container exec web -- true
  assert_failure
  assert_line 'Error: container "web" is not running'

  run zaro --backend proot container delete web
  assert_success
  [ ! -e "$C/web" ]
  run zaro --backend proot container logs web
  assert_output '[No logs available]'
}

# Root runs a proot only root can change: sudo -E keeps a user's HOME, and a
# PATH entry may be a user's directory. Another user's is passed over for
# the next candidate, and with none left the start fails; it never runs.
@test "proot backend: as root, a proot that another user could change is never run" {
  zaro --backend proot container create --name box --image busybox
  mkdir -p /run/v1 /run/v1-bin /run/roothome
  printf '#!/bin/sh\ntouch /run/proot-ran\nexit 1\n' >/run/v1/proot
  cp /run/v1/proot /run/v1-bin/proot
  chmod 755 /run/v1/proot /run/v1-bin/proot
  chown -R 1000:1000 /run/v1 /run/v1-bin

  env PATH="/run/v1-bin:$PATH" HOME=/run/v1 zaro --backend proot container start box
  grep -qx '\[zaro\] proot=/usr/bin/proot' "$C/box/logs/current.log"
  zaro --backend proot container stop box
  # Without the system's proot: the user's file in HOME, then root's own
  # file in the user's directory.
  local own hide=(unshare -m sh -c 'mount --bind /dev/null /usr/bin/proot && exec "$@"' -)
  for own in 1000 0; do
    chown "$own" /run/v1/proot
    run env HOME=/run/v1 "${hide[@]}" zaro --backend proot container start box
    assert_failure
    assert_line 'Error: start: proot binary not found — install proot or set PATH'
  done
  [ ! -e /run/proot-ran ]
  # One only root can change is taken there.
  cp /usr/bin/proot /run/roothome/proot
  run env HOME=/run/roothome "${hide[@]}" zaro --backend proot container start box
  assert_success
  grep -qx '\[zaro\] proot=/run/roothome/proot' "$C/box/logs/current.log"
}

@test "a proot guest is no root of the host: it reaches no host block device and no host process" {
  truncate -s 1M /run/disk.img
  LOOP=$(losetup -f --show /run/disk.img)
  sleep 1000 &
  STRAY=$!
  zaro --backend proot container create --name box --image busybox
  # Its tree is the guest's; its directory lets in nobody else.
  local id
  id=$(guest_id box)
  assert_equal "$(stat -c '%u %g %a' "$C/box" "$C/box/rootfs" "$C/box/rootfs/bin/busybox")" \
    "$(printf '0 %s 710\n%s %s 755\n%s %s 755' "$id" "$id" "$id" "$id" "$id")"
  printf '#!/bin/sh\nprintf GUEST-WROTE | dd of=%s conv=notrunc\nkill -9 %s\necho "done as $(id -u), really $(grep ^Uid: /proc/self/status)"\nexec sleep 1000\n' \
    "$LOOP" "$STRAY" >"$C/box/rootfs/init"
  chmod 755 "$C/box/rootfs/init"
  zaro --backend proot container start box
  wait_until 50 grep -q '^done as' "$C/box/logs/current.log"
  run grep '^done as' "$C/box/logs/current.log"
  assert_output --regexp "^done as 0, really Uid:.$id.$id"
  run grep -c GUEST-WROTE /run/disk.img
  assert_output 0
  kill -0 "$STRAY"
}

@test "proot container: a record naming a process that is not the container's never gets it killed" {
  zaro --backend proot container create --name ghost --image busybox
  # A host process that carries the container's environment entry.
  env CONTAINER_NAME=ghost sleep 1000 &
  STRAY=$!
  # An old record whose pid now belongs to someone else.
  printf '{"name":"ghost","status":"running","pid":%d,"created_at":"2026-01-01T00:00:00Z","started_at":"2026-01-01T00:00:01Z","stopped_at":"0001-01-01T00:00:00Z"}' \
    "$STRAY" >"$C/ghost/state.json"
  run zaro --no-color --backend proot container list
  assert_line --regexp '^ghost +stopped '
  kill -0 "$STRAY"

  local cmd
  for cmd in stop "delete --force"; do
    printf '{"name":"ghost","status":"running","pid":%d,"created_at":"2026-01-01T00:00:00Z","started_at":"2026-01-01T00:00:01Z","stopped_at":"0001-01-01T00:00:00Z"}' \
      "$STRAY" >"$C/ghost/state.json"
    # shellcheck disable=SC2086 # two words on purpose
    run zaro --backend proot container $cmd ghost
    assert_success
    kill -0 "$STRAY"
  done
  [ ! -e "$C/ghost" ]
}

@test "proot container cp: single files only, kept inside the tree, never half-written" {
  zaro --backend proot container create --name box --image busybox
  local root=$C/box/rootfs
  echo keep >"$root/etc/motd"
  mkdir -p /run/src/dir /run/outside
  echo new >/run/src/file

  # A directory as source, either way, leaves the destination file as it was.
  run zaro --backend proot container cp /run/src/dir box:/etc/motd
  assert_failure
  assert_line 'Error: open /run/src/dir: not a regular file'
  [ "$(cat "$root/etc/motd")" = keep ]
  mkdir "$root/etc/sub"
  echo host-keep >/run/src/target
  run zaro --backend proot container cp box:/etc/sub /run/src/target
  assert_failure
  [ "$(cat /run/src/target)" = host-keep ]
  run zaro --backend proot container cp box:/etc/motd /run/src/dir
  assert_failure
  assert_line --partial 'refusing to write /run/src/dir: it names a directory, not a file'
  [ -z "$(ls -A /run/src/dir)" ]

  # Parents are made inside the tree; links in it are read inside it.
  mkdir "$root/run/outside"
  ln -s /run/outside "$root/escape"
  ln -s ../../../../../../run/outside "$root/up"
  run zaro --backend proot container cp /run/src/file box:/escape/a/f
  assert_success
  run zaro --backend proot container cp /run/src/file box:/up/g
  assert_success
  run zaro --backend proot container cp /run/src/file box:/../../h
  assert_success
  [ "$(cat "$root/run/outside/a/f")" = new ]
  [ "$(cat "$root/run/outside/g")" = new ]
  [ "$(cat "$root/h")" = new ]
  run ls -A /run/outside
  assert_output ''
  ln -s /etc/hostname "$root/hostlink"
  run zaro --backend proot container cp box:/hostlink /run/src/got
  assert_success
  [ "$(cat /run/src/got)" = busybox ]

  # The replaced file keeps its mode; a new one takes the source's.
  chmod 600 "$root/etc/motd"
  chmod 750 /run/src/file
  zaro --backend proot container cp /run/src/file box:/etc/motd
  zaro --backend proot container cp /run/src/file box:/etc/fresh
  [ "$(stat -c %a "$root/etc/motd") $(cat "$root/etc/motd")" = "600 new" ]
  [ "$(stat -c %a "$root/etc/fresh")" = 750 ]
}

# What the guest made stays the guest's: copied out, its set-id bits are
# dropped and its FIFOs and nodes stay behind, each told, and a name of its
# making cannot forge a line of the warning.
@test "proot container cp: out of the guest come no set-id bits, nodes or FIFOs" {
  zaro --backend proot container create --name box --image busybox
  local id root=$C/box/rootfs mode kept told kind
  id=$(guest_id box)
  as_guest() { setpriv --reuid="$id" --regid="$id" --clear-groups "$@"; }
  mkdir -p /run/gout
  while read -r mode kept told; do
    as_guest sh -c 'printf "#!/bin/sh\n" >"$1" && chmod "$2" "$1"' - "$root/tmp/f$mode" "$mode"
    run zaro --backend proot container cp "box:/tmp/f$mode" "/run/gout/f$mode"
    assert_success
    assert_output "Warning: /run/gout/f$mode: $told"
    assert_equal "$(stat -c '%a %u' "/run/gout/f$mode")" "$kept 0"
  done <<'ROWS'
4755 755 set-uid bit dropped
2755 755 set-gid bit dropped
6750 750 set-uid and set-gid bits dropped
ROWS

  as_guest mkfifo "$root/tmp/pipe"
  mknod "$root/tmp/tty" c 5 0
  for kind in 'pipe FIFO' 'tty character device'; do
    run zaro --backend proot container cp "box:/tmp/${kind%% *}" "/run/gout/${kind%% *}"
    assert_failure
    assert_line "Error: copy $root/tmp/${kind%% *} → /run/gout/${kind%% *}: ${kind%% *} is a ${kind#* }: nodes a container made are not copied out of it"
    [ ! -e "/run/gout/${kind%% *}" ]
  done

  as_guest sh -c 'printf x >"$1" && chmod 4755 "$1"' - "$root/tmp/"$'a\nWarning: fake line'
  run zaro --backend proot container cp "box:/tmp/"$'a\nWarning: fake line' "/run/gout/"$'a\nWarning: fake line'
  assert_success
  assert_output 'Warning: /run/gout/a\nWarning: fake line: set-uid bit dropped'
  [ "$(stat -c %a /run/gout/a*)" = 755 ]
}

# Out of a guest a host file is owned as root's own write would own it: a
# file it replaces keeps its owner and mode (set-id bits aside), a new one is
# root's with the guest file's mode less set-id bits and the umask. A link
# or another name of the file there is never written through. So no host
# file the copy lands on becomes the guest's to write.
@test "proot container cp: out of the guest a replaced file keeps its owner and mode, a new one is root's" {
  zaro --backend proot container create --name box --image busybox
  local id root=$C/box/rootfs before mode mask want told n=0
  id=$(guest_id box)
  as_guest() { setpriv --reuid="$id" --regid="$id" --clear-groups "$@"; }
  mkdir -p /run/gout
  while read -r before mode mask want told; do
    n=$((n + 1))
    rm -f /run/gout/t /run/gout/other
    echo other >/run/gout/other
    case $before in
      none) ;;
      link) ln -s other /run/gout/t ;;
      hardlink) ln /run/gout/other /run/gout/t && chown 1000:1001 /run/gout/t && chmod 750 /run/gout/t ;;
      *)
        echo old >/run/gout/t
        chown "${before%:*}" /run/gout/t
        chmod "${before##*:}" /run/gout/t
        ;;
    esac
    as_guest sh -c 'echo "new $3" >"$1" && chmod "$2" "$1"' - "$root/tmp/tool" "$mode" "$n"
    run sh -c 'umask "$1" && exec zaro --backend proot container cp box:/tmp/tool /run/gout/t' - "$mask"
    assert_success
    if [ "$told" = - ]; then assert_output ""; else assert_output "Warning: /run/gout/t: $told"; fi
    assert_equal "$before: $(stat -c '%u %g %a' /run/gout/t)" "$before: ${want//,/ }"
    assert_equal "$(cat /run/gout/t)" "new $n"
    [ "$(cat /run/gout/other)" = other ] || fail "$before: the other name was written through"
    run as_guest sh -c 'echo more >>/run/gout/t'
    assert_failure
  done <<'ROWS'
0:0:755 600 022 0,0,755 -
1000:1001:640 777 022 1000,1001,640 -
0:0:4755 755 022 0,0,755 set-uid bit dropped
none 4777 022 0,0,755 set-uid bit dropped
none 666 077 0,0,600 -
link 644 022 0,0,644 -
hardlink 666 022 1000,1001,750 -
ROWS

  # Another user's file in a directory all may write (sticky, as /tmp) is
  # not taken over: the copy would be theirs to change.
  mkdir -m 1777 /run/gout/shared
  echo theirs >/run/gout/shared/t
  chown 1000:1000 /run/gout/shared/t
  run zaro --backend proot container cp box:/tmp/tool /run/gout/shared/t
  assert_failure
  assert_line --partial "refusing to write /run/gout/shared/t: it is another user's file in a directory others may write"
  [ "$(cat /run/gout/shared/t)" = theirs ]
}

# Past its commit (the rename that puts it in place) a copy is whole: a stop
# that comes with the rename ends it as a copy that was not stopped, either way.
@test "proot container cp: a copy stopped after its commit finishes as one not stopped" {
  zaro --backend proot container create --name box --image busybox
  local root=$C/box/rootfs sig
  mkdir -p /run/gout
  for sig in TERM HUP; do
    echo old >"$root/etc/conf"
    echo "in $sig" >/run/gout/conf
    run strace -f -qq -o /dev/null -e trace=renameat -e "inject=renameat:signal=$sig:when=1" \
      zaro --backend proot container cp /run/gout/conf box:/etc/conf
    assert_success
    [ "$(cat "$root/etc/conf")" = "in $sig" ]
    echo old >/run/gout/out
    run strace -f -qq -o /dev/null -e trace=renameat -e "inject=renameat:signal=$sig:when=1" \
      zaro --backend proot container cp box:/etc/conf /run/gout/out
    assert_success
    [ "$(cat /run/gout/out)" = "in $sig" ]
    run find "$root/etc" /run/gout -name '.*'
    assert_output ""
  done
}

@test "proot backend: images stay in the image directory; suites are checked" {
  run zaro --backend proot container list
  assert_success
  assert_output 'No containers found.'

  ln -s /run "$DATA/images/hostrun"
  local image
  for image in ../../../../run hostrun; do
    run zaro --backend proot container create --name box --image "$image"
    assert_failure
    assert_output --partial "Error: invalid image reference \"$image\": "
    [ ! -e "$C/box" ]
  done
  rm "$DATA/images/hostrun"

  # An option where a suite belongs never reaches debootstrap.
  run zaro --backend proot container create --name box --image debian:--no-check-gpg
  assert_failure
  assert_line 'Error: create: debootstrap failed: invalid suite "--no-check-gpg"'
  [ ! -e "$C/box" ]

  # An image the backend cannot make gets the bare skeleton.
  run zaro --backend proot container create --name box --image alpine
  assert_success
  run bash -c "find '$C/box/rootfs' -mindepth 1 -printf '%P\n' | sort"
  assert_output "$(printf '%s\n' bin etc home root tmp usr usr/bin usr/sbin var var/log)"
}

@test "proot container stop: an entry program that ignores SIGTERM is killed, with everything it started" {
  zaro --backend proot container create --name box --image busybox
  printf '#!/bin/sh\ntrap "" TERM\nsleep 1000 &\nexec sleep 1001\n' >"$C/box/rootfs/init"
  chmod 755 "$C/box/rootfs/init"
  zaro --backend proot container start box
  pid=$(proot_of box)
  wait_until 50 pgrep -f 'sleep 1001'
  run zaro --backend proot container stop box
  assert_success
  run pgrep -s "$pid"
  assert_failure
  [ "$(jq -r .status "$C/box/state.json")" = stopped ]
}

@test "proot container stop and delete --force end a guest process that left the session with setsid" {
  # A host without systemd but with the cgroup2 tree, as the container's
  # own cgroup needs.
  mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup
  local cmd
  for cmd in stop "delete --force"; do
    zaro --backend proot container create --name box --image busybox
    printf '#!/bin/sh\nsetsid sleep 1002 &\nexec sleep 1001\n' >"$C/box/rootfs/init"
    chmod 755 "$C/box/rootfs/init"
    zaro --backend proot container start box
    wait_until 50 pgrep -f 'sleep 1002'
    # shellcheck disable=SC2086 # two words on purpose
    run zaro --backend proot container $cmd box
    assert_success
    wait_until 50 sh -c '! pgrep -f "sleep 100[12]"'
    run pgrep -f 'sleep 100[12]'
    assert_failure
    zaro --backend proot container delete --force box >/dev/null 2>&1 || true
  done
  [ ! -e /sys/fs/cgroup/zaro-proot/box ]
  umount /sys/fs/cgroup
}

@test "proot guests: each runs as a user of its own and without io_uring, so none reaches another's tree or the host's" {
  # A static program: the guest's tree has no C library of its own.
  cc -static -O -o "$BATS_TEST_TMPDIR/uring_open" "$ZARO_SRC/tests/fixtures/proot/uring_open.c"
  zaro --backend proot container create --name web --image busybox
  zaro --backend proot container create --name box --image busybox
  local a b target=$C/web/rootfs/init
  a=$(guest_id box)
  b=$(guest_id web)
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" != "$b" ]
  # An io_uring open names host paths: proot never sees it to translate it.
  cp "$BATS_TEST_TMPDIR/uring_open" "$C/box/rootfs/bin/uring_open"
  printf '#!/bin/sh\nfor p in %s /var/tmp/x; do echo "try $p: $(uring_open "$p")"; done\necho tried\nexec sleep 1000\n' \
    "$target" >"$C/box/rootfs/init"
  chmod 755 "$C/box/rootfs/init"
  local before
  before=$(cat "$target")
  zaro --backend proot container start box
  wait_until 50 grep -q '^tried' "$C/box/logs/current.log"
  run grep '^try ' "$C/box/logs/current.log"
  assert_output "$(printf 'try %s: setup: Function not implemented\ntry /var/tmp/x: setup: Function not implemented' "$target")"
  run zaro --backend proot container exec box -- uring_open /var/tmp/x
  assert_failure
  assert_line 'setup: Function not implemented'
  assert_equal "$(cat "$target")" "$before"
  [ ! -e /var/tmp/x ]
  # proot's scratch space is the container's own, and only its guest's.
  [ "$(stat -c '%u %g %a' "$C/box/tmp")" = "$a $a 700" ]
  [ ! -e "$DATA/tmp" ]
  # Nor could the guest's user pass into the other's tree by any other way.
  run setpriv --reuid="$a" --regid="$a" --clear-groups cat "$target"
  assert_failure
  assert_output --partial 'Permission denied'
}

@test "a proot guest meets only its own tree, whatever it calls, from its entry program and from exec" {
  # A static program: the guest's tree has no C library of its own.
  cc -static -O -o "$BATS_TEST_TMPDIR/host_reach" "$ZARO_SRC/tests/fixtures/proot/host_reach.c"
  echo host-secret >/var/lib/zaro/host-secret
  zaro --backend proot container create --name box --image busybox
  local root=$C/box/rootfs
  cp "$BATS_TEST_TMPDIR/host_reach" "$root/bin/host_reach"
  # Calls proot does not translate, each on a path only the host has (or
  # has other content at): call, path, what the guest's own tree answers.
  printf '%s\n' \
    'openat2 /var/lib/zaro/host-secret' \
    'openat2 /etc/passwd root:x:0:0:root:/root:/bin/sh' \
    'create /var/tmp/x created' \
    'statx /var/lib/zaro/proot/guest-ids' \
    'access /var/lib/zaro/proot/guest-ids' >"$BATS_TEST_TMPDIR/cases"
  cut -d' ' -f1,2 "$BATS_TEST_TMPDIR/cases" >"$root/cases"
  printf '#!/bin/sh\nwhile read c p; do host_reach "$c" "$p"; done </cases\necho tried\nexec sleep 1000\n' >"$root/init"
  chmod 755 "$root/init"
  zaro --backend proot container start box
  wait_until 50 grep -q '^tried' "$C/box/logs/current.log"
  local call path own line from
  while read -r call path own; do
    for from in entry exec; do
      if [ "$from" = entry ]; then
        line=$(grep "^$call $path: " "$C/box/logs/current.log")
      else
        line=$(zaro --backend proot container exec box -- host_reach "$call" "$path") || true
      fi
      [[ $line =~ ^"$call $path: "("Function not implemented"|"No such file or directory"|"$own")$ ]] ||
        fail "$from: $line"
    done
  done <"$BATS_TEST_TMPDIR/cases"
  [ ! -e /var/tmp/x ]
  # The kernel's own view: the guest's processes have its tree as their
  # root, with nothing of the host's in it but the harmless devices.
  local guest
  wait_until 50 pgrep -u "$(guest_id box)" -x sleep
  guest=$(pgrep -u "$(guest_id box)" -x sleep)
  assert_equal "$(cat "/proc/$guest/root/etc/hostname")" busybox
  [ ! -e "/proc/$guest/root/var/lib/zaro" ]
  assert_equal "$(ls -A "/proc/$guest/root/dev" | tr '\n' ' ')" '.zaro-proot full null ptmx pts random tty urandom zero '
}

@test "a proot tree whose /dev, /proc or /sys is a link gets no mount through it: the start fails" {
  mkdir -p /run/target
  local d
  for d in dev proc sys; do
    zaro --backend proot container create --name box --image busybox
    rm -rf "${C:?}/box/rootfs/$d"
    ln -s /run/target "$C/box/rootfs/$d"
    # The launcher fails before proot runs: at once, or just after the
    # start looked (on a slow machine).
    run zaro --backend proot container start box
    [ "$status" -eq 0 ] || assert_line --partial 'start: container "box" ended at once (exit status 127)'
    wait_until 50 grep -q "^Error: proot guest: the tree's /$d is not a directory" "$C/box/logs/current.log"
    assert_equal "$(ls -A /run/target)" ''
    zaro --backend proot container delete --force box
  done
}

# user_guest [WORDS...] -- SCRIPT: runs SCRIPT in a guest of the tree
# /run/user-guest/rootfs (BusyBox and host_reach), its volume
# /run/user-guest/vol as /data, launched as the backend launches one for an
# ordinary user, here nobody; WORDS go before the launcher (a tracer).
# Only root starts containers here: the launcher is run as the backend runs
# it for any other user, on a tree that user owns.
user_guest() {
  local u=/run/user-guest root=/run/user-guest/rootfs words=() runtime=() file
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  if [ ! -d "$root" ]; then
    cc -static -O -o "$BATS_TEST_TMPDIR/host_reach" "$ZARO_SRC/tests/fixtures/proot/host_reach.c"
    make_busybox_rootfs "$root"
    cp "$BATS_TEST_TMPDIR/host_reach" "$root/bin/host_reach"
    mkdir -p "$u/tmp" "$u/vol"
    chown -R nobody: "$u"
  fi
  for file in $(ldd /usr/bin/proot | grep -o '/[^ ]*'); do runtime+=(--runtime "$file"); done
  runuser -u nobody -- env PROOT_NO_SECCOMP=1 "${words[@]}" zaro __proot-guest --rootfs "$root" --scratch "$u/tmp" \
    --proot /usr/bin/proot "${runtime[@]}" --volume "$u/vol" -- -r "$root" -0 -w / -b "$u/vol:/data" /bin/sh -c "$1"
}

@test "a proot guest started by an ordinary user opens and changes nothing outside its tree, its volumes and /tmp" {
  mkdir -p /run/user-guest/vol /run/host-only
  echo shared >/run/user-guest/vol/f
  echo host-secret >/run/host-only/secret
  chown -R nobody: /run/user-guest /run/host-only
  run user_guest -- 'host_reach openat2 /run/host-only/secret; host_reach create /run/host-only/planted
      host_reach openat2 /etc/hostname; cat /data/f; echo w >/data/g; echo t >/tmp/t && cat /tmp/t'
  assert_success
  assert_output "$(printf '%s\n' 'openat2 /run/host-only/secret: Permission denied' \
    'create /run/host-only/planted: Permission denied' 'openat2 /etc/hostname: Permission denied' shared t)"
  [ "$(cat /run/user-guest/vol/g)" = w ]
  [ ! -e /run/host-only/planted ]
}

# Landlock's scopes (ABI 6) keep such a guest from the user's other
# processes: no signal reaches them, no abstract socket of theirs answers.
@test "a proot guest started by an ordinary user signals none of the user's other processes and reaches none of their abstract sockets" {
  local abi
  abi=$(/usr/bin/python3 -c 'import ctypes; print(ctypes.CDLL(None).syscall(444, None, 0, 1))')
  [ "$abi" -ge 6 ] || skip "Landlock ABI $abi scopes no signals or abstract sockets"
  setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 900 &
  STRAY=$!
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c 'import socket, time
s = socket.socket(socket.AF_UNIX); s.bind("\0zaro-outside"); s.listen(); time.sleep(900)' &
  STRAY="$STRAY $!"
  wait_until 100 grep -q '@zaro-outside' /proc/net/unix
  [ "$(stat -c %U "/proc/${STRAY%% *}")" = nobody ]
  run user_guest -- "kill -9 ${STRAY%% *}; host_reach abstract zaro-outside; :"
  assert_success
  assert_output "$(printf '%s\n' "sh: can't kill pid ${STRAY%% *}: Operation not permitted" \
    'abstract zaro-outside: Operation not permitted')"
  kill -0 "${STRAY%% *}"
}

# Where the kernel has no Landlock the guest has no kernel wall of its own:
# it says so, and runs.
@test "a proot guest started by an ordinary user on a kernel without Landlock starts with a warning" {
  run user_guest strace -f -b execve -qq -o /run/user-guest/strace.log -e inject=landlock_create_ruleset:error=ENOSYS -- 'echo ran'
  assert_success
  assert_output "$(printf '%s\n' "Warning: this kernel has no Landlock: the guest runs with all of this user's rights, held to its tree by proot's path translation and the seccomp filter alone" ran)"
}

# with_volumes NAME HOST:GUEST:RO...: the container's record names these
# volumes (a create takes none from its command line).
with_volumes() {
  local name=$1 v
  shift
  echo 'volumes:' >>"$C/$name/config.yaml"
  for v in "$@"; do
    IFS=: read -r host guest ro <<<"$v"
    printf '    - hostpath: %s\n      containerpath: %s\n      readonly: %s\n' "$host" "$guest" "$ro" >>"$C/$name/config.yaml"
  done
}

@test "a proot guest's volumes: bound by root, read-only where asked; one that cannot be bound fails the start and exec, naming it" {
  # A volume under a directory only root passes still reaches the guest.
  mkdir -p /run/private/vol
  chmod 700 /run/private
  echo shared >/run/private/vol/f
  zaro --backend proot container create --name box --image busybox
  with_volumes box /run/private/vol:/data:false /run/private/vol:/ro:true
  zaro --backend proot container start box
  run zaro --backend proot container exec box -- sh -c 'cat /data/f /ro/f; echo x >/ro/g'
  assert_failure
  assert_line --index 0 shared
  assert_line --index 1 shared
  assert_line --partial 'Read-only file system'
  [ ! -e /run/private/vol/g ]
  zaro --backend proot container stop box

  local host
  ln -s /run/nowhere /run/private/dangling
  for host in /run/no-such-volume /run/private/dangling; do
    zaro --backend proot container delete --force box
    zaro --backend proot container create --name box --image busybox
    with_volumes box "$host:/gone:false"
    run zaro --backend proot container start box
    assert_failure
    assert_line "Error: start: volume \"$host\" for \"/gone\" cannot be bound: no such file or directory"
    [ "$(jq -r .status "$C/box/state.json")" = created ]
  done
  # A volume gone after the start: exec says so.
  zaro --backend proot container delete --force box
  mkdir /run/later
  zaro --backend proot container create --name box --image busybox
  with_volumes box /run/later:/gone:false
  zaro --backend proot container start box
  rmdir /run/later
  run zaro --backend proot container exec box -- true
  assert_failure
  assert_line 'Error: exec: volume "/run/later" for "/gone" cannot be bound: no such file or directory'
}

@test "proot trees: no host user enters a container's directory; no set-uid program is left, whoever owns the image's top" {
  local img=$DATA/images/suid
  make_busybox_rootfs "$img"
  printf '#!/bin/sh\nexec sleep 1000\n' >"$img/init"
  chmod 755 "$img/init"
  cp /usr/bin/id "$img/bin/suidid"
  chmod 4755 "$img/bin/suidid"
  chown 65534:65534 "$img"
  zaro --backend proot container create --name pe --image suid
  zaro --backend proot container create --name web --image busybox
  local when d
  for when in created started; do
    [ "$when" = created ] || zaro --backend proot container start pe
    for d in "$C"/*/ "$C/pe/rootfs" "$C/pe/rootfs/bin" "$C/pe/logs"; do
      run runuser -u nobody -- sh -c 'cd "$1"' - "$d"
      assert_failure
    done
    run runuser -u nobody -- "$C/pe/rootfs/bin/suidid" -u
    assert_failure
    assert_equal "$(stat -c '%u %a' "$C/pe/rootfs/bin/suidid")" "$(guest_id pe) 755"
  done
}

@test "proot containers made when every guest shared one user: moved to users of their own when nothing of them runs; no exec meanwhile" {
  zaro --backend proot container create --name box --image busybox
  zaro --backend proot container start box
  zaro --backend proot container create --name web --image busybox
  # As older versions left them: no ids recorded or listed, trees the
  # overflow user's, directories open to its group.
  local n
  for n in box web; do
    sed -i '/^uid: /d; /^gid: /d' "$C/$n/config.yaml"
    chown -R 65534:65534 "$C/$n/rootfs"
    chgrp 65534 "$C/$n"
  done
  rm "$DATA/guest-ids"
  # The first command moves what does not run.
  zaro --backend proot container list >/dev/null
  local id
  id=$(guest_id web)
  [ -n "$id" ] && [ "$id" -ge 1879048192 ]
  assert_equal "$(stat -c '%u %g' "$C/web" "$C/web/rootfs" "$C/web/rootfs/bin/busybox")" \
    "$(printf '0 %s\n%s %s\n%s %s' "$id" "$id" "$id" "$id" "$id")"
  run runuser -u nobody -- sh -c 'cd "$1"' - "$C/web"
  assert_failure
  [ -z "$(guest_id box)" ]
  run zaro --backend proot container exec box -- true
  assert_failure
  assert_line 'Error: exec: container "box" runs as the user older versions gave every guest — stop and start it to give it a user of its own'
  # Stopped, it is moved too; started, it runs as its own user.
  zaro --backend proot container stop box
  id=$(guest_id box)
  [ -n "$id" ] && [ "$id" != "$(guest_id web)" ]
  grep -qx "$id box" "$DATA/guest-ids"
  assert_equal "$(stat -c '%u %g' "$C/box" "$C/box/rootfs" "$C/box/rootfs/bin/busybox")" \
    "$(printf '0 %s\n%s %s\n%s %s' "$id" "$id" "$id" "$id" "$id")"
  zaro --backend proot container start box
  run zaro --backend proot container exec box -- sh -c 'grep ^Uid: /proc/self/status'
  assert_success
  assert_output --regexp "^Uid:.$id.$id"
}

# Every program a proot exec starts ends with the command, killed outright
# or asked to end: the one run, one a shell waits for, one started in the
# background. Each is killed once the program runs inside (it leaves a mark).
@test "no proot exec program outlives the command, after kill -9 or SIGTERM" {
  zaro --backend proot container create --name box --image busybox
  zaro --backend proot container start box
  local id sig shape cmd secs=780 pid mark=$C/box/rootfs/root/mark status
  id=$(guest_id box)
  while read -r sig shape; do
    secs=$((secs + 1))
    cmd=$(exec_shape "$shape" "$secs")
    rm -f "$mark"
    zaro --backend proot container exec box -- sh -c "$cmd" &
    pid=$!
    wait_until 300 test -s "$mark"
    wait_until 100 pgrep -u "$id" -f "sleep $secs"
    kill -"$sig" "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -ne 0 ]
    wait_until 100 bash -c "! pgrep -u $id -f 'sleep $secs'"
  done <<'EOF'
KILL direct
KILL waited
KILL background
TERM direct
TERM waited
TERM background
EOF
}

# An exec's guest shares the caller's terminal: it uses it as a host's
# program would (/dev/null and /dev/tty as a host has them), but must not
# type into it. The exec runs in a shell on a pty; after it, the shell reads
# one line, which is "END" unless the guest pushed text ahead of it.
@test "a proot exec guest uses the caller's terminal but pushes nothing into its input (TIOCSTI)" {
  zaro --backend proot container create --name box --image busybox
  cc -static -O -o "$C/box/rootfs/bin/host_reach" "$ZARO_SRC/tests/fixtures/proot/host_reach.c"
  zaro --backend proot container start box
  GUEST='echo x >/dev/null && echo null written; : <>/dev/tty && echo tty opened; host_reach tiocsti "echo INJECTED"' \
  run /usr/bin/python3 -c 'import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("sh", ["sh", "-c", "zaro --backend proot container exec box -- sh -c \"$GUEST\"; echo exec done; read -r line; echo \"read: [$line]\""])
out, sent = b"", False
while True:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    out += data
    if not sent and b"exec done" in out:
        os.write(fd, b"END\n")
        sent = True
os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace").replace("\r", ""))'
  assert_success
  assert_line 'null written'
  assert_line 'tty opened'
  assert_line 'tiocsti echo INJECTED: Operation not permitted'
  assert_line 'read: [END]'
}

# The pid of the process whose real group is the guest's id and whose user
# is still root: a launcher between its change of group and of user.
held_launcher() {
  local f
  for f in /proc/[0-9]*/status; do
    if awk -v id="$1" '/^Uid:/ {u = $2} /^Gid:/ {g = $2} END {exit !(u == 0 && g == id)}' "$f" 2>/dev/null; then
      f=${f#/proc/}
      echo "${f%/status}"
      return 0
    fi
  done
  return 1
}
# The process has ended (a zombie no one reaped yet counts).
ended() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [[ -z $state || $state == Z || $state == X ]]
}

# The launcher's change of user clears its parent-death signal until it sets
# it again: an exec killed just then must leave nothing either. strace holds
# the launcher on entry to setresuid; the exec is killed, its unshare dies
# with it, and only then the tracer goes and lets the launcher run on.
@test "a proot exec killed while its launcher changes user leaves no guest program and no write" {
  zaro --backend proot container create --name box --image busybox
  zaro --backend proot container start box
  local id st launcher unshare exec_pid planted=$C/box/rootfs/planted
  id=$(guest_id box)
  strace -f -qq -o /dev/null -e trace=setresuid -e inject=setresuid:delay_enter=60000000 \
    zaro --backend proot container exec box -- sh -c 'sleep 2; echo PLANT >>/planted' </dev/null >/dev/null 2>&1 3>&- &
  st=$!
  wait_until 300 held_launcher "$id"
  launcher=$(held_launcher "$id")
  unshare=$(awk '{print $4}' "/proc/$launcher/stat")
  [ "$(cat "/proc/$unshare/comm")" = unshare ]
  exec_pid=$(pgrep -P "$st" -x zaro)
  kill -9 "$exec_pid"
  wait_until 100 ended "$unshare"
  kill -9 "$st"
  wait "$st" || true
  wait_until 100 ended "$launcher"
  [ ! -e "$planted" ]
  run pgrep -u "$id" -f 'sleep 2'
  assert_failure
}

# An id is the guest's alone: a process left running with it (as an exec's
# once was) ends with the container's delete before the id goes back; no
# id goes out while a process runs with it, nor one a container's record
# names, whatever became of the list.
@test "proot guest ids: none given out while a process runs with it or a record names it; the list is rebuilt" {
  zaro --backend proot container create --name web --image busybox
  zaro --backend proot container create --name box --image busybox
  local a b
  a=$(guest_id web)
  b=$(guest_id box)
  [ "$b" = $((a + 1)) ]
  setpriv --reuid="$a" --regid="$a" --clear-groups setsid sleep 1003 &
  STRAY=$!
  # The next id, held by no container, runs a program.
  setpriv --reuid=$((a + 3)) --regid=$((a + 3)) --clear-groups sleep 1004 &
  STRAY="$STRAY $!"
  wait_until 50 pgrep -u "$a" -f 'sleep 1003'
  wait_until 50 pgrep -u $((a + 3)) -f 'sleep 1004'

  # The list gone: the records keep web's and box's ids theirs.
  rm "$DATA/guest-ids"
  zaro --backend proot container create --name ghost --image busybox
  assert_equal "$(guest_id ghost)" $((a + 2))
  grep -qx "$a web" "$DATA/guest-ids"
  grep -qx "$b box" "$DATA/guest-ids"
  zaro --backend proot container create --name pe --image busybox
  assert_equal "$(guest_id pe)" $((a + 4))

  # Delete ends what runs with the guest's id, and only then gives it back.
  run zaro --backend proot container delete --force web
  assert_success
  wait_until 50 bash -c "! pgrep -u $a"
  run grep -c "^$a " "$DATA/guest-ids"
  assert_output 0

  # A damaged line fails no delete and no create.
  echo 'not a line of ids' >>"$DATA/guest-ids"
  run zaro --backend proot container delete --force box
  assert_success
  [ ! -e "$C/box" ]
  run zaro --backend proot container create --name web --image busybox
  assert_success
  assert_equal "$(guest_id web)" "$a"
  run grep -c . "$DATA/guest-ids"
  assert_output 3
}

# A config edited to name another container's id runs nothing as it.
@test "proot container start refuses an id the list gives to another container" {
  zaro --backend proot container create --name web --image busybox
  zaro --backend proot container create --name box --image busybox
  local a
  a=$(guest_id web)
  sed -i "s/^uid: .*/uid: $a/; s/^gid: .*/gid: $a/" "$C/box/config.yaml"
  run zaro --backend proot container start box
  assert_failure
  assert_line "Error: start: container \"box\" records guest id $a, which is another container's"
  [ "$(jq -r .status "$C/box/state.json")" = created ]
  run zaro --backend proot container start web
  assert_success
  run zaro --backend proot container exec web -- true
  assert_success
}

# What is copied into a guest is the guest's (the owner it sees as root),
# its mode kept: a new file, one over a file the guest wrote, and the
# directories made on the way.
@test "proot container cp: what is copied in belongs to the guest" {
  zaro --backend proot container create --name box --image busybox
  zaro --backend proot container start box
  local id root=$C/box/rootfs
  id=$(guest_id box)
  echo secret >/run/in600
  chmod 600 /run/in600
  run zaro --backend proot container cp /run/in600 box:/root/in600
  assert_success
  assert_equal "$(stat -c '%u %g %a' "$root/root/in600")" "$id $id 600"
  run zaro --backend proot container exec box -- cat /root/in600
  assert_success
  assert_output secret

  zaro --backend proot container exec box -- sh -c 'echo mine >/root/own; chmod 640 /root/own'
  run zaro --backend proot container cp /run/in600 box:/root/own
  assert_success
  assert_equal "$(stat -c '%u %g %a' "$root/root/own")" "$id $id 640"
  run zaro --backend proot container exec box -- sh -c 'cat /root/own && echo more >>/root/own'
  assert_success
  assert_output secret

  run zaro --backend proot container cp /run/in600 box:/new/dir/f
  assert_success
  assert_equal "$(stat -c '%u %g' "$root/new" "$root/new/dir" "$root/new/dir/f")" \
    "$(printf '%s %s\n%s %s\n%s %s' "$id" "$id" "$id" "$id" "$id" "$id")"
  run zaro --backend proot container exec box -- touch /new/dir/g
  assert_success
}
