# sandbox: systemd
load helpers

PROOT_C=/var/lib/zaro/proot/containers

setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  # A tree of some thousand files, whose copy and removal take a while.
  make_busybox_rootfs /var/lib/zaro/images/big
  mkdir /var/lib/zaro/images/big/many
  perl -e 'for (1 .. 4000) { open(my $f, ">", "$ARGV[0]/f$_") or die; print $f "x" x 512 }' \
    /var/lib/zaro/images/big/many
  # The proot backend makes containers without proot itself; its images are its own.
  mkdir -p /var/lib/zaro/proot/images
  cp -a /var/lib/zaro/images/busybox /var/lib/zaro/images/big /var/lib/zaro/proot/images/
}

teardown() {
  local n
  for n in web web2 db bare race full slow; do
    systemctl stop "zaro-container@$n.service" 2>/dev/null || true
    systemctl reset-failed "zaro-container@$n.service" 2>/dev/null || true
    umount /var/lib/zaro/containers/$n/data 2>/dev/null || true
    rm -rf "/var/lib/zaro/containers/$n" "/etc/systemd/system/zaro-container@$n.service" "/etc/systemd/nspawn/$n.nspawn"
  done
  umount /var/lib/zaro/containers "$PROOT_C" 2>/dev/null || true
  rm -rf /var/lib/zaro/containers/.[!.]* "${PROOT_C:?}"/* "$PROOT_C"/.[!.]*
  systemctl daemon-reload
}

# at_once COUNT COMMAND...: runs COMMAND COUNT times at once, each one's
# output in $BATS_TEST_TMPDIR/out.N; sets ok to how many succeeded. They wait
# at a gate (a lock this shell holds) until all are there, then go together.
at_once() {
  local count=$1 i gate=$BATS_TEST_TMPDIR/gate fd
  shift
  rm -f "$BATS_TEST_TMPDIR"/out.*
  exec {fd}>"$gate"
  flock "$fd"
  for ((i = 0; i < count; i++)); do
    (exec {fd}>&- && flock -s "$gate" true && exec "$@") >"$BATS_TEST_TMPDIR/out.$i" 2>&1 &
  done
  wait_until 300 bash -c "[ \"\$(pgrep -c -x flock)\" = $count ]"
  exec {fd}>&-
  ok=0
  for ((i = 0; i < count; i++)); do wait -n && ok=$((ok + 1)) || true; done
}

# Thirty creates of one name at once: one wins, the others are told the name
# is taken; the tree is one whole copy of the image, never a copy inside it.
@test "parallel creates of one name: exactly one succeeds and its tree is whole" {
  # backend | command | the container's root filesystem
  local cases=(
    "systemd|zaro run --name race busybox|/var/lib/zaro/containers/race"
    "proot|zaro --backend proot container create --name race --image busybox|$PROOT_C/race/rootfs"
  )
  # Copies start late, as on a loaded machine: every create has looked for
  # the name before the first copy makes it.
  mkdir -p "$BATS_TEST_TMPDIR/late"
  printf '#!/bin/sh\nsleep 0.5\nexec /bin/cp "$@"\n' >"$BATS_TEST_TMPDIR/late/cp"
  chmod +x "$BATS_TEST_TMPDIR/late/cp"
  local c backend cmd tree
  for c in "${cases[@]}"; do
    IFS='|' read -r backend cmd tree <<<"$c"
    # shellcheck disable=SC2086 # the command's words
    PATH=$BATS_TEST_TMPDIR/late:$PATH at_once 30 $cmd
    assert_equal "$backend $ok" "$backend 1"
    assert_equal "$backend $(grep -l 'Error: container "race" already exists' "$BATS_TEST_TMPDIR"/out.* | wc -l)" "$backend 29"
    [[ -x $tree/bin/busybox && ! -e $tree/busybox ]] || fail "$backend: $(ls "$tree")"
  done
  assert_equal "$(cat /var/lib/zaro/containers/race/etc/hostname)" busybox
  wait_for_unit_active zaro-container@race.service
}

@test "parallel deletes of one container all succeed" {
  zaro container create --name race --image big >/dev/null
  at_once 30 zaro container delete race
  [[ $ok == 30 ]] || fail "$ok of 30 succeeded: $(grep -h Error "$BATS_TEST_TMPDIR"/out.*)"
  [[ ! -e /var/lib/zaro/containers/race && ! -e /etc/systemd/system/zaro-container@race.service ]]
}

# A copy that fills the disk leaves nothing under the name and gives the
# space back; the retry fails the same way, never with "already exists".
@test "a create onto a full disk leaves nothing behind" {
  # backend | where its containers live | command | its message
  local cases=(
    "systemd|/var/lib/zaro/containers|zaro container create --name full --image busybox|failed to copy image rootfs: "
    "proot|$PROOT_C|zaro --backend proot container create --name full --image busybox|create: copy image rootfs: "
  )
  local c backend base cmd want try
  for c in "${cases[@]}"; do
    IFS='|' read -r backend base cmd want <<<"$c"
    mkdir -p "$base"
    mount -t tmpfs -o size=1m zaro-full "$base"
    for try in 1 2; do
      # shellcheck disable=SC2086 # the command's words
      run $cmd
      assert_failure
      assert_output --partial "$want"
      assert_output --regexp "[Nn]o space left on device"
      run find "$base" -mindepth 1 -maxdepth 1 -type d
      assert_output ""
      [[ $(df --output=used "$base" | tail -n 1) -le 8 ]] || fail "$backend: $(df "$base")"
    done
    umount "$base"
  done
}

# kill -9 during a create, of the create alone or of its whole process
# group: its copy ends with it, nothing is listed, nothing stays under the
# name, and the next create of the name works.
@test "a create killed half-way leaves nothing listed or under the name" {
  # backend | where its containers live | global flags
  local cases=("systemd|/var/lib/zaro/containers|" "proot|$PROOT_C|--backend proot")
  local c backend base flags victim group pid cp_pid end
  # A copy that stays a while once its tree is made (as the same process, so
  # that a loaded machine cannot finish it before it is caught).
  mkdir -p "$BATS_TEST_TMPDIR/slow"
  printf '#!/bin/sh\n/bin/cp "$@" || exit\nexec sleep 30\n' >"$BATS_TEST_TMPDIR/slow/cp"
  chmod +x "$BATS_TEST_TMPDIR/slow/cp"
  for c in "${cases[@]}"; do
    IFS='|' read -r backend base flags <<<"$c"
    for victim in create group; do
      # The create in a process group of its own, whose leader stays.
      # shellcheck disable=SC2086 # the flags' words
      PATH=$BATS_TEST_TMPDIR/slow:$PATH perl -e 'setpgrp; my $p = fork // die; exec @ARGV unless $p; waitpid $p, 0' \
        zaro $flags container create --name slow --image big >/dev/null 2>&1 &
      group=$!
      # Caught once the copy is made and its program still holds the name.
      end=$((SECONDS + 60))
      until pid=$(pgrep -P "$group") && cp_pid=$(pgrep -P "$pid" -x sleep) && [[ -d $base/.slow.create ]]; do
        ((SECONDS < end)) || fail "$backend: no copy began"
      done
      if [[ $victim == create ]]; then
        kill -KILL "$pid"
      else
        kill -KILL -- "-$group"
      fi
      # The copy's program dies with the create, and the name's lock with it.
      wait_until 100 bash -c "! kill -0 $cp_pid"
      # shellcheck disable=SC2086
      run zaro $flags container list
      assert_output "No containers found."
      wait "$group" || true
      run find "$base" -mindepth 1 -maxdepth 1 -type d
      assert_equal "$backend $victim: $output" "$backend $victim: "
      # shellcheck disable=SC2086
      zaro $flags container create --name slow --image big >/dev/null
      # shellcheck disable=SC2086
      zaro $flags container delete --force slow >/dev/null
    done
  done
}

# A guest's tree thousands of levels deep, with long names: the removal needs
# memory by depth, not by depth times path, and the unit stays until the
# tree is gone. Both backends leave no lock file of the name behind.
@test "a tree 10,000 levels deep is deleted under a 4 GiB address-space limit; no lock file stays" {
  zaro container create --name deep >/dev/null
  python3 - /var/lib/zaro/containers/deep <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 200
for _ in range(10000):
    os.mkdir(name, dir_fd=fd)
    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
os.close(fd)
PY
  run bash -c 'ulimit -v 4194304 && zaro container delete deep'
  assert_success
  assert_line '  Removed unit: /etc/systemd/system/zaro-container@deep.service'
  assert_line '  Removed rootfs: /var/lib/zaro/containers/deep'
  [[ ! -e /var/lib/zaro/containers/deep && ! -e /etc/systemd/system/zaro-container@deep.service ]]

  # backend | where its containers live | global flags
  local cases=("systemd|/var/lib/zaro/containers|" "proot|$PROOT_C|--backend proot")
  local c backend base flags
  for c in "${cases[@]}"; do
    IFS='|' read -r backend base flags <<<"$c"
    # shellcheck disable=SC2086 # the flags' words
    zaro $flags container create --name web --image busybox >/dev/null
    # shellcheck disable=SC2086
    zaro $flags container delete --force web >/dev/null
    run ls -A "$base"
    assert_equal "$backend: $output" "$backend: "
  done
}

@test "container create, start, list, exec, logs, stop, delete through real systemd" {
  run zaro container create --name web --image busybox --memory 64M
  assert_success
  assert_line "Creating container: web"
  assert_line "  Image:   busybox → /var/lib/zaro/images/busybox"
  assert_line "  Memory:  64M"
  assert_line "  Unit:    /etc/systemd/system/zaro-container@web.service"
  assert_line "Start with: zaro container start web"
  [ -x /var/lib/zaro/containers/web/bin/busybox ]
  [ "$(stat -c %s /etc/systemd/system/zaro-container@web.service)" = 312 ]
  run systemd-analyze verify /etc/systemd/system/zaro-container@web.service
  assert_success
  run cat /etc/systemd/nspawn/web.nspawn
  assert_output "$(printf '[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n\n[ResourceControl]\nMemoryMax=64M')"

  run zaro container list --no-color
  assert_success
  assert_line --regexp '^web +stopped +- +BusyBox$'

  run zaro container start web
  assert_success
  assert_output "$(printf 'Starting container: web\nContainer web started.')"
  wait_for_unit_active zaro-container@web.service
  wait_until 100 machinectl show web --property=Leader
  run journalctl -u zaro-container@web.service --no-pager
  refute_output --partial "Failed to parse"
  [ "$(systemctl show zaro-container@web.service -P MemoryMax)" = 67108864 ]

  run zaro container list --no-color
  assert_success
  assert_line --regexp '^web +running +.+ +BusyBox$'
  run zaro container list -o json
  assert_success
  assert_output --partial '"name": "web"'

  run zaro container exec web -- cat /etc/hostname
  assert_success
  assert_output busybox
  run zaro container exec web -- sh -c 'exit 3'
  assert_failure

  echo hello-in >/run/in.txt
  run zaro container cp /run/in.txt web:/root/in.txt
  assert_success
  assert_output "Copied /run/in.txt → web:/root/in.txt"
  run zaro container exec web -- cat /root/in.txt
  assert_output hello-in
  run zaro container exec web -- sh -c 'echo hello-out >/root/out.txt'
  run zaro container cp web:/root/out.txt /run/out.txt
  assert_success
  [ "$(cat /run/out.txt)" = hello-out ]

  run zaro container logs web --tail 5
  assert_success
  [ "${#lines[@]}" -le 5 ]
  assert_output --partial "zaro-container@web.service"

  run zaro container update web --memory 128M --cpu 50
  assert_success
  assert_line "Setting memory limit to 128M for web"
  assert_line "Container web updated."
  [ "$(systemctl show zaro-container@web.service -P MemoryMax)" = 134217728 ]

  run zaro container delete web
  assert_failure
  assert_output --partial 'Error: container "web" is running — stop it first or use --force'
  [ -d /var/lib/zaro/containers/web ]

  run zaro container stop web
  assert_success
  assert_output "$(printf 'Stopping container: web\nContainer web stopped.')"
  run zaro container delete web
  assert_success
  assert_line "  Removed rootfs: /var/lib/zaro/containers/web"
  assert_line "Container web deleted."
  [ ! -e /var/lib/zaro/containers/web ]
  [ ! -e /etc/systemd/system/zaro-container@web.service ]
  [ ! -e /etc/systemd/nspawn/web.nspawn ]
  run zaro container list
  assert_output "No containers found."
}

@test "container rename of a running container and export" {
  zaro container create --name web --image busybox --start
  wait_for_unit_active zaro-container@web.service
  run zaro container rename web web2
  assert_success
  assert_line "Stopping container web..."
  assert_line "Container renamed: web → web2"
  [ -d /var/lib/zaro/containers/web2 ] && [ ! -e /var/lib/zaro/containers/web ]
  [ -e /etc/systemd/nspawn/web2.nspawn ] && [ ! -e /etc/systemd/system/zaro-container@web.service ]
  wait_for_unit_active zaro-container@web2.service

  zaro container create --name web --image busybox
  run zaro container rename web2 web
  assert_failure
  assert_output --partial 'Error: container "web" already exists'

  cd /run
  run zaro container export web2
  assert_success
  assert_line "Container web2 exported to web2.tar.gz"
  tar tzf /run/web2.tar.gz | grep -qx './bin/busybox'
  run zaro container export db
  assert_failure
  assert_output --partial 'Error: container "db" rootfs not found at /var/lib/zaro/containers/db'
}

@test "container names are checked everywhere, cp included" {
  run zaro container create --name ../../etc --image busybox
  assert_failure
  assert_output --partial "Error: invalid container name: invalid name \"../../etc\""
  run zaro container create --image busybox
  assert_failure
  run zaro container cp /etc/hostname ..:/x
  assert_failure
  assert_output --partial "Error: invalid container name: "
  run zaro container cp ../../etc:/passwd /run/x
  assert_failure
  assert_output --partial "Error: invalid container name: "
  run zaro container cp /run/a /run/b
  assert_failure
  assert_output --partial "Error: one of src or dst must include container_name:/path"
  run zaro container start a..b
  assert_failure
  assert_output --partial "Error: invalid container name: invalid name \"a..b\": path separators and '..' not allowed"
}

@test "copies stay inside the container tree" {
  zaro container create --name web --image busybox
  ln -s /etc /var/lib/zaro/containers/web/hostetc
  ln -s ../../../../../run /var/lib/zaro/containers/web/up
  echo secret >/run/host-secret
  echo payload >/run/payload

  run zaro container cp /run/payload web:/hostetc/zaro-planted
  assert_success
  [ ! -e /etc/zaro-planted ]
  [ -f /var/lib/zaro/containers/web/etc/zaro-planted ]
  run zaro container cp /run/payload web:../../../../run/planted
  assert_success
  [ ! -e /run/planted ]
  [ -f /var/lib/zaro/containers/web/run/planted ]
  # A link already at the target name is replaced, never written through.
  mkdir -p /var/lib/zaro/containers/web/etc/app
  ln -s /run/host-secret /var/lib/zaro/containers/web/etc/app/payload
  run zaro container cp /run/payload web:/etc/app
  assert_success
  [ "$(cat /run/host-secret)" = secret ]
  [ ! -L /var/lib/zaro/containers/web/etc/app/payload ]
  [ "$(cat /var/lib/zaro/containers/web/etc/app/payload)" = payload ]
  run zaro container cp web:/up/host-secret /run/stolen
  assert_failure
  assert_output --partial "not found in container web: /up/host-secret"
  [ ! -e /run/stolen ]

  # Out of it, a link at the destination is not followed either: one to a
  # directory is refused, one to a file is replaced.
  mkdir -p /run/cp-away /run/cp-dest
  ln -s /run/cp-away /run/cp-dest/to-dir
  ln -s /run/host-secret /run/cp-dest/to-file
  run zaro container cp web:/etc/app/payload /run/cp-dest/to-dir
  assert_failure
  assert_output --partial "refusing to copy into /run/cp-dest/to-dir: it is a link to a directory"
  [ -z "$(ls -A /run/cp-away)" ]
  run zaro container cp web:/etc/app/payload /run/cp-dest/to-file
  assert_success
  [ "$(cat /run/host-secret)" = secret ]
  [ ! -L /run/cp-dest/to-file ]
  [ "$(cat /run/cp-dest/to-file)" = payload ]
  rm -r /run/cp-away /run/cp-dest
}

# The guest's /data is a 1 MiB file system holding a file and a directory
# of its own; every copy below fails or is killed, and leaves them as they were.
@test "a copy into a container that fails or is killed leaves what was there" {
  zaro container create --name web --image busybox >/dev/null
  local tree=/var/lib/zaro/containers/web data=/var/lib/zaro/containers/web/data
  mkdir -p "$data"
  mount -t tmpfs -o size=1m tmpfs "$data"
  head -c 200000 /dev/urandom >/run/old.conf
  cp /run/old.conf "$data/app.conf"
  chmod 0644 "$data/app.conf"
  mkdir "$data/conf"
  echo old-a >"$data/conf/a"
  echo old-c >"$data/conf/c"
  head -c 2097152 /dev/urandom >/run/big.conf
  # A tree whose big file cannot fit: small files on either side of it, so
  # whatever order it is read in, one replaces an old file before it fails.
  mkdir -p /run/src/conf
  echo new-a >/run/src/conf/a
  cp /run/big.conf /run/src/conf/b
  echo new-c >/run/src/conf/c

  local cp_args
  for cp_args in "/run/big.conf web:/data/app.conf" "/run/src/conf web:/data/new" "/run/src/conf web:/data"; do
    run zaro container cp $cp_args
    assert_failure 1
    assert_output --partial "no space left on device"
    cmp /run/old.conf "$data/app.conf" || fail "$cp_args: app.conf changed"
    [ "$(stat -c %a "$data/app.conf")" = 644 ] || fail "$cp_args: app.conf mode changed"
    [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = old-aold-c ] || fail "$cp_args: conf changed"
    [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ] || fail "$cp_args: conf holds $(ls -A "$data/conf")"
    [ "$(ls -A "$data")" = "$(printf 'app.conf\nconf')" ] || fail "$cp_args: /data holds $(ls -A "$data")"
  done

  # Where the file system can neither exchange two names nor give the
  # replaced entry a second name (its first link is the new file's own), the
  # old entry is moved aside instead, and put back when the copy fails.
  run strace -f -qq -o /dev/null -e trace=linkat,renameat2 -e inject=renameat2:error=EINVAL:when=1 \
    -e inject=linkat:error=EPERM:when=2 zaro container cp /run/src/conf web:/data
  assert_failure 1
  [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = old-aold-c ]
  [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ]
  rm /run/src/conf/b
  run strace -f -qq -o /dev/null -e trace=linkat,renameat2 -e inject=renameat2:error=EINVAL:when=1 \
    -e inject=linkat:error=EPERM:when=2 zaro container cp /run/src/conf web:/data
  assert_success
  [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = new-anew-c ]
  [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ]

  # Killed as the data starts to move: the old file is whole.
  head -c 1000 /dev/urandom >/run/small.conf
  run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=1 \
    zaro container cp /run/small.conf web:/data/app.conf
  assert_failure 137
  cmp /run/old.conf "$data/app.conf"
  [ "$(ls -A "$data")" = "$(printf 'app.conf\nconf')" ]

  # A tree too deep for the descriptors allowed: no half tree stays.
  perl -e 'chdir "/run" or die; mkdir "deep"; chdir "deep"; for (1 .. 2000) { mkdir "d" or die; chdir "d" or die }'
  run bash -c 'ulimit -n 1024; zaro container cp /run/deep web:/deep'
  assert_failure 1
  run ls -A "$tree"
  refute_output --partial deep

  # And a copy that fits replaces the file whole.
  run zaro container cp /run/small.conf web:/data/app.conf
  assert_success
  cmp /run/small.conf "$data/app.conf"
  [ "$(ls -A "$data")" = "$(printf 'app.conf\nconf')" ]
}

# What the guest made stays the guest's: a device node, a FIFO and a set-uid
# shell made in its tree arrive on the host as none, each named in a warning.
@test "a copy out of a container brings no device node or set-id bit" {
  zaro container create --name web --image busybox >/dev/null
  local g=/var/lib/zaro/containers/web/g
  mkdir "$g"
  mknod -m 0666 "$g/disk" b 7 0
  cp /var/lib/zaro/containers/web/bin/busybox "$g/sh"
  chmod 4755 "$g/sh"
  # A name of the guest's cannot forge a line of the warning.
  mkfifo "$g/"$'a\nWarning: fake line'
  run zaro container cp web:/g /run/guest-out
  assert_success
  assert_line "Warning: /run/guest-out/disk: block device not copied out of the container"
  assert_line "Warning: /run/guest-out/sh: set-uid bit dropped"
  assert_line 'Warning: /run/guest-out/a\nWarning: fake line: FIFO not copied out of the container'
  refute_line 'Warning: fake line: FIFO not copied out of the container'
  [ ! -e /run/guest-out/disk ]
  [ "$(stat -c %a /run/guest-out/sh)" = 755 ]
  run zaro container cp web:/g/disk /run/guest-disk
  assert_failure 1
  assert_output --partial "Error: copy failed: disk is a block device: nodes a container made are not copied out of it"
  [ ! -e /run/guest-disk ]
}

# Thirty copies of one tree into one directory at once, each replacing and
# adding the same names: all succeed and nothing hidden stays.
@test "parallel copies into one directory all succeed and leave nothing" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data i
  mkdir -p "$data/conf" /run/many/conf/sub
  for ((i = 0; i < 60; i++)); do echo new >"/run/many/conf/e$i"; done
  for ((i = 0; i < 60; i += 2)); do echo old >"$data/conf/e$i"; done
  echo new >/run/many/conf/sub/s
  at_once 30 zaro container cp /run/many/conf web:/data
  [ "$ok" = 30 ] || fail "$((30 - ok)) copies failed: $(cat "$BATS_TEST_TMPDIR"/out.* | grep -v Copied)"
  run find "$data" -name '.*'
  assert_output ""
  [ "$(cat "$data"/conf/e* "$data/conf/sub/s" | sort -u)" = new ]
}

# A copy that fails and cannot put back what it replaced says so, and where
# the old entry stands; the next copy there puts it back.
@test "a failed put-back is named, and the next copy finishes it" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data
  mkdir -p "$data"
  mount -t tmpfs -o size=1m tmpfs "$data"
  mkdir "$data/conf" /run/pb
  echo old-a >"$data/conf/a"
  echo old-c >"$data/conf/c"
  # Files that replace others take their names together, before the copy
  # goes into a directory: the one that cannot fit lies in one made first
  # (read last, as tmpfs lists the newest first).
  mkdir -p /run/pb/conf/d
  head -c 2097152 /dev/urandom >/run/pb/conf/d/b
  echo new-a >/run/pb/conf/a
  echo new-c >/run/pb/conf/c
  # The put-back is the copy's first plain rename.
  run strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:error=EIO:when=1 \
    zaro container cp /run/pb/conf web:/data
  assert_failure 1
  assert_output --regexp "Error: copy failed: .*no space left on device; putting back /data/conf/([ac]) failed: rename: input/output error; the old /data/conf/\1 is at /data/conf/\.\1\.tmp-[0-9a-f]{12}$"
  rm -r /run/pb/conf/d
  echo x >/run/pbx
  run zaro container cp /run/pbx web:/data
  assert_success
  [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = old-aold-c ]
  [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ]
}

# A copy killed at a fixed point leaves hidden entries beside its target;
# the next copy into that directory undoes it and leaves none.
@test "a killed copy's leftovers are cleared by the next copy" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data target
  mkdir -p "$data/conf" /run/killed/conf
  echo old-a >"$data/conf/a"
  echo old-c >"$data/conf/c"
  echo new-a >/run/killed/conf/a
  echo new-c >/run/killed/conf/c
  echo x >/run/kx
  # Killed as the second file's data moves. Into the directory that is there | a new tree
  for target in /data /data/new; do
    run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=2 \
      zaro container cp /run/killed/conf "web:$target"
    assert_failure 137
    run find "$data" -name '.*'
    refute_output "" # what the killed copy left
    run zaro container cp /run/kx web:/data/x
    assert_success
    run find "$data" -name '.*'
    assert_output ""
    [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = old-aold-c ] || fail "$target: conf changed"
    [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ] || fail "$target: conf holds $(ls -A "$data/conf")"
    [ ! -e "$data/new" ]
    rm "$data/x"
  done
}

# A killed copy's record goes with its container: a later container whose
# directory gets the same device and inode (ext4 gives freed inodes out
# again, lowest first) never has a node of the guest's taken for one the
# killed copy made.
@test "a killed copy's record goes with its container and reaches no later one" {
  mkdir -p /run/reuse
  truncate -s 64M /run/reuse/fs.img
  mkfs.ext4 -q -F -b 4096 -N 4096 /run/reuse/fs.img
  mkdir -p /var/lib/zaro/containers
  mount -o loop /run/reuse/fs.img /var/lib/zaro/containers
  mkdir -p /run/src/conf
  echo new-1 >/run/src/conf/e1
  echo new-2 >/run/src/conf/e2
  echo x >/run/x
  zaro container create --name web --image busybox >/dev/null
  local conf=/var/lib/zaro/containers/web/data/conf placed made data_ino
  mkdir -p "$conf"
  # guest_saves NAME INODE: the guest saves NAME by a rename, from a
  # temporary that got INODE.
  guest_saves() {
    local i
    for ((i = 0; i < 4000; i++)); do
      echo "guest's" >"$conf/.save$i"
      [ "$(stat -c %i "$conf/.save$i")" = "$2" ] && break
    done
    mv "$conf/.save$i" "$conf/$1"
    rm -f "$conf"/.save*
    [ "$(stat -c %i "$conf/$1")" = "$2" ]
  }
  # killed_copy: killed as the second file's data moves; the first is in
  # place, its inode recorded.
  killed_copy() {
    run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=2 \
      zaro container cp /run/src/conf web:/data
    assert_failure 137
    placed=$(ls "$conf")
    [ "$placed" = e1 ] || [ "$placed" = e2 ]
    made=$(stat -c %i "$conf/$placed")
  }

  # In the same directory: the guest replaces the placed file, and its new
  # one gets the freed inode.
  killed_copy
  rm "$conf/$placed"
  guest_saves "$placed" "$made"
  run zaro container cp /run/x web:/data/x
  assert_success
  [ "$(cat "$conf/$placed")" = "guest's" ]
  rm -r "$conf"/* "$conf"/.[!.]* /var/lib/zaro/containers/web/data/x 2>/dev/null || true

  # In a later container.
  killed_copy
  data_ino=$(stat -c %i /var/lib/zaro/containers/web/data)
  # A delete whose removal fails keeps the record for the next copy.
  run strace -f -qq -o /dev/null -e trace=unlinkat -e inject=unlinkat:error=EACCES:when=1 zaro container delete web
  assert_failure
  assert_output --partial "failed to remove rootfs"
  run find /var/lib/zaro/copies -mindepth 1 -maxdepth 1
  refute_output ""
  run zaro container delete web
  assert_success
  run find /var/lib/zaro/copies -mindepth 1
  assert_output ""

  zaro container create --name web2 --image busybox >/dev/null
  conf=/var/lib/zaro/containers/web2/data/conf
  mkdir -p "$conf"
  # ext4 gives a new directory the lowest free inode of its parent's group:
  # the later container's /data is the one the record was keyed to.
  [ "$(stat -c %i /var/lib/zaro/containers/web2/data)" = "$data_ino" ]
  guest_saves "$placed" "$made"
  run zaro container cp /run/x web2:/data/x
  assert_success
  [ "$(cat "$conf/$placed")" = "guest's" ]
  zaro container delete web2 >/dev/null
  umount /var/lib/zaro/containers
}

# A killed merge of many files under long names leaves a record past 64 MiB;
# the next copy reads it whole and undoes it all.
@test "a killed copy's record past 64 MiB is undone by the next copy" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data deep
  # Fourteen levels of 250-character names: each file's step in the record
  # holds its directory's path, some 4,300 bytes in all.
  deep=$(perl -e 'print join "/", map { $_ x 250 } "a" .. "n"')
  mkdir -p "/run/many/conf/$deep" "$data/conf/$deep"
  perl -e 'chdir shift or die; for (1 .. 16000) { open(my $f, ">", ("n" x 240) . $_) or die; print $f "new" }' \
    "/run/many/conf/$deep"
  echo old >"$data/conf/$deep/$(printf 'n%.0s' {1..240})1"
  echo x >/run/x
  # Killed as its record passes 65 MiB: a write past the file size limit
  # ends it by SIGXFSZ, as a fixed point that needs no tracer.
  run bash -c 'ulimit -f 66560 && exec zaro container cp /run/many/conf web:/data'
  assert_failure 153
  local record
  record=$(find /var/lib/zaro/copies -type f)
  [ "$(stat -c %s "$record")" -gt 67108864 ] || fail "the record holds $(stat -c %s "$record") bytes"
  run zaro container cp /run/x web:/data/x
  assert_success
  assert_output --partial "Copied /run/x"
  run find "$data" -name '.*'
  assert_output ""
  [ "$(ls -A "$data/conf/$deep")" = "$(printf 'n%.0s' {1..240})1" ]
  [ "$(cat "$data/conf/$deep"/*)" = old ]
  run find /var/lib/zaro/copies -type f
  assert_output ""
}

# A copy told to stop, as a closed session or ^C tells it, undoes itself
# before it ends by the signal, as a failed copy does.
@test "a copy stopped by SIGTERM, SIGINT or SIGHUP leaves the directory as it was" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data sig target
  mkdir -p "$data/conf" /run/stop/conf
  echo old-a >"$data/conf/a"
  echo old-c >"$data/conf/c"
  echo new-a >/run/stop/conf/a
  echo new-b >/run/stop/conf/b
  echo new-c >/run/stop/conf/c
  for sig in TERM:143 INT:130 HUP:129; do
    for target in /data /data/new; do
      run strace -f -qq -o /dev/null -e trace=copy_file_range -e "inject=copy_file_range:signal=${sig%:*}:when=2" \
        zaro container cp /run/stop/conf "web:$target"
      assert_failure "${sig#*:}"
      run find "$data" -name '.*'
      assert_output ""
      [ "$(cat "$data/conf/a")$(cat "$data/conf/c")" = old-aold-c ] || fail "$sig $target: conf changed"
      [ "$(ls -A "$data/conf")" = "$(printf 'a\nc')" ] || fail "$sig $target: conf holds $(ls -A "$data/conf")"
      [ "$(ls -A "$data")" = conf ] || fail "$sig $target: /data holds $(ls -A "$data")"
      run find /var/lib/zaro/copies -type f
      assert_output ""
    done
  done
}

# Past its commit (the rename that puts it in place) a copy is whole and
# nothing is left to undo: a stop that comes then ends it as a copy that was
# not stopped, with its line and exit 0, whether it comes with the rename or
# while the copy clears its record after it.
@test "a copy stopped after its commit finishes as one not stopped" {
  zaro container create --name web --image busybox >/dev/null
  local data=/var/lib/zaro/containers/web/data sig at
  mkdir -p "$data" /run/late
  for sig in TERM HUP; do
    for at in renameat unlinkat; do
      echo old >"$data/conf"
      echo "in $sig $at" >/run/late/conf
      run strace -f -qq -o /dev/null -e trace="$at" -e "inject=$at:signal=$sig:when=1" \
        zaro container cp /run/late/conf web:/data/conf
      assert_success
      assert_output "Copied /run/late/conf → web:/data/conf"
      [ "$(cat "$data/conf")" = "in $sig $at" ] || fail "$sig $at: /data/conf holds $(cat "$data/conf")"

      echo old >/run/late/out
      echo "out $sig $at" >"$data/out"
      run strace -f -qq -o /dev/null -e trace="$at" -e "inject=$at:signal=$sig:when=1" \
        zaro container cp web:/data/out /run/late/out
      assert_success
      assert_output "Copied web:/data/out → /run/late/out"
      [ "$(cat /run/late/out)" = "out $sig $at" ] || fail "$sig $at: /run/late/out holds $(cat /run/late/out)"

      run find "$data" /run/late -name '.*'
      assert_output ""
      run find /var/lib/zaro/copies -type f
      assert_output ""
    done
  done
}

@test "bad memory values never reach a file; dropped settings warn" {
  run zaro container create --name web --image busybox --memory $'1G\nBoot=yes'
  assert_failure
  assert_output --partial 'invalid memory limit'
  [ ! -e /var/lib/zaro/containers/web ] && [ ! -e /etc/systemd/nspawn/web.nspawn ]
  run zaro container create --name web --image busybox --cpu 2 -v /a:/b -e A=1,B=2 --network br9
  assert_success
  assert_line "Warning: --cpu is not applied; the container runs without a CPU limit"
  assert_line "Warning: --volume is not applied; nothing is mounted into the container"
  assert_line "Warning: the systemd backend does not apply environment entries (A, B); the container does not get them"
  assert_line --partial "Warning: network br9 is not applied"
  assert_line "  Network: br9"
  run zaro container update web --memory '1G MemoryMin=2G'
  assert_failure
  assert_output --partial 'invalid memory limit'
  run zaro container update web --cpu 'x'
  assert_failure
  assert_output --partial 'invalid CPU quota'
  run zaro container update web
  assert_failure
  assert_output --partial "Error: specify at least --memory or --cpu"
}

@test "delete refuses a tree with a mount inside" {
  zaro container create --name web --image busybox
  mkdir -p /run/vol /var/lib/zaro/containers/web/data
  echo keep >/run/vol/precious
  mount --bind /run/vol /var/lib/zaro/containers/web/data
  run zaro container delete web
  assert_failure
  assert_output --partial "has mounts inside its tree (/var/lib/zaro/containers/web/data)"
  [ -f /run/vol/precious ]
  [ -d /var/lib/zaro/containers/web ]
  umount /var/lib/zaro/containers/web/data
  run zaro container delete web
  assert_success
  [ -f /run/vol/precious ]
}

@test "container create from a tag copies the image, not the link" {
  zaro image tag busybox bb
  run zaro container create --name web --image bb
  assert_success
  [ -d /var/lib/zaro/containers/web ] && [ ! -L /var/lib/zaro/containers/web ]
  touch /var/lib/zaro/containers/web/marker
  [ ! -e /var/lib/zaro/images/busybox/marker ]
  rm /var/lib/zaro/images/bb
}

@test "container list with none, inspect, unknown backend" {
  run zaro container list
  assert_success
  assert_output "No containers found."
  run zaro --backend nope container list
  assert_success
  assert_line --index 0 'Warning: unknown backend: "nope" (available: [proot systemd]), falling back to auto-detect'
  run zaro container inspect db
  assert_success
  assert_line --partial "Exists:    "
  refute_line --partial "Status:"
  # The tree's os-release is the guest's to write: shown escaped.
  zaro container create --name web --image busybox >/dev/null
  printf 'PRETTY_NAME="Busy\033]0;owned\007box"\nID=busy\033[2J\n' >/var/lib/zaro/containers/web/etc/os-release
  run zaro container inspect web
  assert_line '  PRETTY_NAME="Busy\x1b]0;owned\x07box"'
  assert_line '  ID=busy\x1b[2J'
  run zaro container exec db
  assert_failure
  assert_output --partial 'Error: container "db" is not running: no running PID found for container "db"'
}

# A process in the container swaps a directory for a link to a host path and
# back, as fast as it can, while root copies in and out of that directory.
@test "copies never follow a link swapped in while they run" {
  zaro container create --name web --image busybox
  local tree=/var/lib/zaro/containers/web
  mkdir -p /run/hostdir "$tree/d"
  echo host-secret >/run/hostdir/file
  echo inside >"$tree/d/file"
  echo payload >/run/payload
  perl -e 'chdir shift or die; while (1) { rename "d", "d.real"; symlink "/run/hostdir", "d"; unlink "d"; rename "d.real", "d" }' "$tree" &
  local flipper=$!
  local i escaped=
  for ((i = 0; i < 25; i++)); do
    zaro container cp /run/payload web:/d/planted >/dev/null 2>&1 || true
    [ -e /run/hostdir/planted ] && escaped="in on try $i" && break
    rm -f /run/out
    zaro container cp web:/d/file /run/out >/dev/null 2>&1 || true
    [ "$(cat /run/out 2>/dev/null)" = host-secret ] && escaped="out on try $i" && break
  done
  kill "$flipper"
  wait "$flipper" 2>/dev/null || true
  [ -z "$escaped" ] || fail "the copy escaped the tree: $escaped"
  [ "$(cat /run/hostdir/file)" = host-secret ]
}

# The leader is found through the machine manager's record or the unit's
# main process; neither may lead exec into a process outside the container.
@test "exec never runs on the host for a leader that is not the container's" {
  # A unit of the container's name whose main process is the host's own, or
  # has namespaces of its own but not the PID namespace a container has.
  local props want
  while IFS='|' read -r props want; do
    # Type=exec: systemd-run returns once the main process runs, inside the
    # namespaces its properties give it (a simple unit returns at the fork,
    # before they exist, and the refusal could name another namespace).
    # shellcheck disable=SC2086 # the properties are words
    systemd-run --quiet -p Type=exec $props --unit=zaro-container@ghost.service sleep infinity
    run zaro container exec ghost -- uname -n
    systemctl stop zaro-container@ghost.service
    assert_failure
    assert_output --partial "runs in this host's $want namespace"
    refute_line zaro-sandbox
  done <<'EOF'
|mount
-p PrivateTmp=yes|PID
-p PrivateTmp=yes -p PrivateNetwork=yes|PID
EOF

  # A record the manager left behind, its leader's pid now another process's.
  unshare -m sleep infinity &
  local pid=$!
  mkdir -p /run/systemd/machines
  printf 'NAME=stale\nSCOPE=zaro-container@stale.service\nLEADER=%s\nCLASS=container\n' "$pid" \
    >/run/systemd/machines/stale
  run zaro container exec stale -- uname -n
  kill "$pid"
  rm /run/systemd/machines/stale
  assert_failure
  assert_output --partial 'no running PID found for container "stale"'
  refute_line zaro-sandbox
}

# Namespaces of its own do not make a process the container: a unit of the
# container's name whose leader is recorded for the machine, in a mount
# namespace of its own but on the host's tree, is refused and runs nothing.
@test "exec is refused for a leader whose root is not the container's tree" {
  make_busybox_rootfs /var/lib/zaro/containers/ghost
  # Type=exec: the unit is started once its main process runs.
  systemd-run --quiet -p Type=exec --unit=zaro-container@ghost.service unshare --mount --net --uts sleep infinity
  local pid
  pid=$(systemctl show -P MainPID zaro-container@ghost.service)
  mkdir -p /run/systemd/machines
  printf 'NAME=ghost\nSCOPE=zaro-container@ghost.service\nLEADER=%s\nCLASS=container\n' "$pid" \
    >/run/systemd/machines/ghost
  run zaro container exec ghost -- sh -c 'echo x >/run/pwned-by-exec'
  systemctl stop zaro-container@ghost.service
  rm -rf /run/systemd/machines/ghost /var/lib/zaro/containers/ghost
  assert_failure
  assert_output --partial "Error: "
  [ ! -e /run/pwned-by-exec ]
}

# Every program exec starts ends with the command, killed outright or asked
# to end: the one run, one a shell waits for, one started in the background.
# Each is killed once the program runs inside (it leaves a mark).
@test "no exec program outlives the command, after kill -9 or SIGTERM" {
  zaro container create --name web --image busybox >/dev/null
  zaro container start web >/dev/null
  wait_for_unit_active zaro-container@web.service
  wait_until 100 machinectl show web --property=Leader
  local sig shape cmd secs=770 pid mark=/var/lib/zaro/containers/web/root/mark status
  while read -r sig shape; do
    secs=$((secs + 1))
    cmd=$(exec_shape "$shape" "$secs")
    rm -f "$mark"
    zaro container exec web -- sh -c "$cmd" &
    pid=$!
    wait_until 300 test -s "$mark"
    # Seen from here while it runs, so its absence below means something.
    wait_until 100 pgrep -f "^sleep $secs\$"
    kill -"$sig" "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -ne 0 ]
    wait_until 100 bash -c "! pgrep -f '^sleep $secs$'"
    # The command's own cgroup goes with it.
    wait_until 100 bash -c '[ -z "$(find /sys/fs/cgroup -name "zaro-exec-*")" ]'
  done <<'EOF'
KILL direct
KILL waited
KILL background
TERM direct
TERM waited
TERM background
EOF
  # A command that ends leaves nothing running either; inside, it sees the
  # container's processes (its payload among them).
  run zaro container exec web -- sh -c \
    'sleep 779 & until ps -o args | grep -qx "sleep 779"; do :; done; ps -o args | grep -cx "sleep infinity"'
  assert_success
  assert_output 1
  run pgrep -f '^sleep 779$'
  assert_failure
  # The command is born in its cgroup where the kernel can do that, and moves
  # itself there where it cannot (clone3 refused): either way it runs there.
  local inject
  for inject in "" "-e inject=clone3:error=ENOSYS" "-e inject=clone3:error=EINVAL"; do
    # shellcheck disable=SC2086
    run strace -f -qq -o "$BATS_TEST_TMPDIR/clone3" -e trace=clone3 $inject zaro container exec web -- cat /proc/self/cgroup
    assert_success
    assert_line --regexp '^0::/.*/zaro-exec-[0-9a-f]+$'
    if [ -n "$inject" ]; then grep -q 'CLONE_INTO_CGROUP.*(INJECTED)' "$BATS_TEST_TMPDIR/clone3"; fi
  done
  [ -z "$(find /sys/fs/cgroup -name 'zaro-exec-*')" ]
  # The cgroup's supervisor runs on a stack in our memory: a wait for it that
  # fails with any word but ECHILD still waits until it is gone, and it still
  # removes the cgroup.
  run strace -f -qq -o "$BATS_TEST_TMPDIR/wait4" -e trace=wait4 -e inject=wait4:error=ESRCH:when=2 \
    zaro container exec web -- sh -c 'sleep 781 & exit 0'
  assert_success
  grep -q 'wait4(.*(INJECTED)' "$BATS_TEST_TMPDIR/wait4"
  wait_until 100 bash -c '[ -z "$(find /sys/fs/cgroup -name "zaro-exec-*")" ]'
  # It is born with every signal blocked, the C library's own SIGCANCEL (32)
  # too, which the library's mask leaves open and which would end it: sent
  # at its first call, before it ignores every signal, it waits and is
  # dropped, and the supervisor still removes the cgroup.
  run strace -f -qq -o "$BATS_TEST_TMPDIR/setsid" -e trace=setsid -e inject=setsid:signal=32 \
    zaro container exec web -- true
  assert_success
  grep -q 'setsid() *= [0-9]' "$BATS_TEST_TMPDIR/setsid"
  run grep 'killed by' "$BATS_TEST_TMPDIR/setsid"
  assert_failure
  wait_until 100 bash -c '[ -z "$(find /sys/fs/cgroup -name "zaro-exec-*")" ]'
}

@test "start fails when the machine does not come up, or the bridge is missing" {
  zaro container create --name bare
  run zaro container start bare
  assert_failure
  assert_line "Starting container: bare"
  assert_output --partial "Error: failed to start container bare: the machine did not come up"
  refute_output --partial "Container bare started."
  run systemctl is-active zaro-container@bare.service
  refute_output active

  run zaro container create --name web --image busybox --start
  assert_success
  assert_line "Container web started."
  machinectl show web --property=State | grep -q running
  zaro container stop web

  # Without the bridge, start and create --start name the command that makes it.
  ip link del zarobr0
  run zaro container start web
  local start_status=$status start_output=$output
  run zaro container create --name db --image busybox --start
  ip link add zarobr0 type bridge && ip link set zarobr0 up
  assert_equal "$start_status" 1
  [[ $start_output == *"Error: failed to start container web: bridge zarobr0 does not exist; create it first: zaro net bridge create zarobr0"* ]] ||
    fail "$start_output"
  assert_failure
  assert_line "Error: failed to start container: bridge zarobr0 does not exist; create it first: zaro net bridge create zarobr0"
}

@test "a container whose command cannot run, or ends at once, is not started, also under load" {
  # nosleep: no program to run; nolibs: one whose libraries are missing, so
  # it dies just after its exec; quitter: one that runs and exits at once.
  make_busybox_rootfs /var/lib/zaro/images/nosleep
  rm /var/lib/zaro/images/nosleep/bin/sleep
  make_busybox_rootfs /var/lib/zaro/images/nolibs
  cp /usr/bin/sleep /var/lib/zaro/images/nolibs/bin/sleep
  mkdir -p /var/lib/zaro/images/nolibs/lib64
  cp -L /lib64/ld-linux-x86-64.so.2 /var/lib/zaro/images/nolibs/lib64/
  make_busybox_rootfs /var/lib/zaro/images/quitter
  rm /var/lib/zaro/images/quitter/bin/sleep
  printf '#!/bin/false\n' >/var/lib/zaro/images/quitter/bin/sleep
  chmod 755 /var/lib/zaro/images/quitter/bin/sleep
  local image
  for image in nosleep nolibs quitter; do
    zaro container create --name "db-$image" --image "$image"
    busy_loops 16
    run zaro container start "db-$image"
    kill "${BUSY_PIDS[@]}"
    assert_failure
    assert_output --partial "Error: failed to start container db-$image: "
    refute_output --partial "Container db-$image started."
    run systemctl is-active "zaro-container@db-$image.service"
    refute_output active
  done
}

@test "without exec events or the manager's record, a start still waits for the command and fails for one that ends" {
  # noevents: fanotify refused, so the command is looked for instead.
  # norecord: the machine manager's runtime record unreadable, so the
  # manager is asked for the machine's leader.
  make_busybox_rootfs /var/lib/zaro/images/ender
  rm /var/lib/zaro/images/ender/bin/sleep
  printf '#!/bin/false\n' >/var/lib/zaro/images/ender/bin/sleep
  chmod 755 /var/lib/zaro/images/ender/bin/sleep
  zaro container create --name web --image busybox
  zaro container create --name db --image ender
  local way
  local -a wrap
  for way in noevents norecord; do
    case $way in
      noevents) wrap=(strace -f -qq -o /dev/null -e trace=fanotify_init -e inject=fanotify_init:error=EPERM) ;;
      norecord) wrap=(strace -f -qq -o "$BATS_TEST_TMPDIR/record" -P /run/systemd/machines/web
                      -P /run/systemd/machines/db -e trace=openat -e inject=openat:error=EACCES) ;;
    esac
    run "${wrap[@]}" zaro container start web
    assert_success
    assert_line "Container web started."
    machinectl show web --property=State | grep -q running
    # The record was looked for, and refused.
    [ "$way" != norecord ] || grep -q '/run/systemd/machines/web.*(INJECTED)' "$BATS_TEST_TMPDIR/record"
    systemctl stop zaro-container@web.service
    run "${wrap[@]}" zaro container start db
    assert_failure
    assert_output --partial "Error: failed to start container db: "
    run systemctl is-active zaro-container@db.service
    refute_output active
    systemctl reset-failed zaro-container@db.service 2>/dev/null || true
  done
}

@test "stop and delete clear a failed unit" {
  local action
  for action in delete stop; do
    zaro container create --name bare
    systemctl start zaro-container@bare.service || true
    wait_until 200 sh -c '[ "$(systemctl is-active zaro-container@bare.service)" = failed ]'
    run zaro container "$action" bare
    assert_success
    run systemctl list-units --all --failed --no-legend 'zaro-container@*'
    assert_output ""
  done
}

@test "names systemd-nspawn refuses as machine names are refused" {
  local name
  for name in my_app web. web-; do
    run zaro container create --name "$name" --image busybox
    assert_failure
    assert_output --partial "Error: invalid container name: invalid name \"$name\": systemd-nspawn refuses it as a machine name"
    [ ! -e "/var/lib/zaro/containers/$name" ]
  done
  zaro container create --name web --image busybox
  run zaro container rename web my_app
  assert_failure
  assert_output --partial "systemd-nspawn refuses it as a machine name"
  [ -d /var/lib/zaro/containers/web ]
}

@test "memory limits of zero or past 64 bits are refused" {
  local value
  for value in 0 0M 18446744073709551616 16E; do
    run zaro container create --name web --image busybox --memory "$value"
    assert_failure
    assert_output --partial "invalid memory limit"
    [ ! -e /var/lib/zaro/containers/web ]
  done
  zaro container create --name web --image busybox
  run zaro container update web --memory 0
  assert_failure
  assert_output --partial 'invalid memory limit "0": must be more than zero'
}
