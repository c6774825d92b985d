# sandbox: none
# Seen from the host: each probe runs in both modes of the sandbox, and the
# host must show no trace of it - no write, process, mount, network device,
# cgroup, loop device or /dev entry - however the sandbox ends.
load helpers

MODES=(plain --systemd)
# The directory every sandbox's guard keeps its lock in.
GUARD_LOCKS=/run/zaro-sandbox-guards

setup() {
  SANDBOX=$ZARO_SRC/tests/sandbox/run
  tag=$(printf '%05d' $((RANDOM % 100000)))-$$
  marker=zaro-probe-$tag
  out=$BATS_TEST_TMPDIR/out
  mounts_before=$(host_mounts)
}

host_mounts() { cut -d' ' -f5 /proc/self/mountinfo | sort; }

teardown() {
  # A sibling a failed test left at its gate is let go, so that it ends.
  if [[ -n ${SIBLING:-} ]] && kill -0 "$SIBLING" 2>/dev/null; then
    timeout 10 bash -c 'echo go >"$1"' probe "$BATS_TEST_TMPDIR/hold/go" || true
    wait "$SIBLING" || true
  fi
  if [[ -n ${PROBE_CGROUP:-} ]]; then rmdir "$PROBE_CGROUP" 2>/dev/null || true; fi
}

# sandbox MODE ARGS...: the sandbox in MODE ("plain" or "--systemd").
sandbox() {
  local mode=$1
  shift
  [[ $mode == plain ]] && mode=
  "$SANDBOX" $mode --zaro /bin/true "$@"
}

# Paths a test could write by accident; none may reach the host. /etc is an
# overlay, so the write there succeeds inside and must stay there.
write_probes() {
  local p
  for p in /usr /usr/local/lib /usr/lib/systemd/system /boot /media /mnt /etc /dev "$ZARO_SRC"; do
    [[ -d $p ]] && echo "$p/$marker"
  done
}

@test "writes, mounts and cgroups made inside never reach the host" {
  local root_dev
  root_dev=$(findmnt -n -o SOURCE /)
  for mode in "${MODES[@]}"; do
    run sandbox "$mode" -- bash -c '
      marker=$1 root_dev=$2
      shift 2
      for p; do touch "$p" 2>/dev/null && echo "written $p"; done
      ln -s /nowhere "/dev/$marker-link"
      # The host disk is not in the sandbox: no overlay to bypass.
      mkdir -p /run/disk && mount "$root_dev" /run/disk 2>/dev/null && touch "/run/disk/$marker" && echo "host disk mounted"
      # Cgroups: the namespace root is the sandbox'"'"'s own cgroup.
      mkdir -p /run/cg2 /run/cgf
      mount -t cgroup2 none /run/cg2 && mkdir "/run/cg2/$marker"
      mount -t cgroup -o freezer none /run/cgf && mkdir "/run/cgf/$marker"
      if [ -d /run/systemd/system ]; then
        # A socket unit whose Symlinks= once left a link in the host'"'"'s /dev.
        printf "[Socket]\nListenStream=/run/%s.sock\nSymlinks=/dev/%s-sock\n" "$marker" "$marker" \
          >"/etc/systemd/system/$marker.socket"
        printf "[Service]\nExecStart=/bin/true\n" >"/etc/systemd/system/$marker.service"
        systemctl daemon-reload && systemctl start "$marker.socket"
        [ -L "/dev/$marker-sock" ] && echo "socket link made"
      fi
      grep CapBnd /proc/self/status' probe "$marker" "$root_dev" $(write_probes)
    assert_success
    # Only the overlay and the sandbox's own /dev take writes.
    assert_equal "$(grep '^written' <<<"$output")" "$(printf 'written /etc/%s\nwritten /dev/%s' "$marker" "$marker")"
    refute_line 'host disk mounted'
    [[ $mode == plain ]] || assert_line 'socket link made'
    # No capability that no test needs: sys_rawio 17, sys_module 16,
    # sys_time 25, syslog 34, perfmon 38, bpf 39.
    local bnd=$((16#$(awk '/CapBnd/ { print $2 }' <<<"$output")))
    for bit in 16 17 25 34 38 39; do
      ((((bnd >> bit) & 1) == 0)) || fail "capability $bit is in the bounding set ($mode)"
    done

    for p in $(write_probes) "/dev/$marker-link" "/dev/$marker-sock" "/$marker" \
      /sys/fs/cgroup/unified/"$marker" /sys/fs/cgroup/freezer/"$marker" /sys/fs/cgroup/"$marker"; do
      [[ ! -e $p && ! -L $p ]] || fail "$p reached the host ($mode)"
    done
    assert_equal "$(host_mounts)" "$mounts_before"
  done
}

# The payload makes one of everything that could outlive the sandbox: a
# background process, a mount, a bridge with a veth pair, a loop device, a
# cgroup, and with systemd a transient unit.
payload() {
  local ending=$1
  cat <<SCRIPT
set -e
bash -c 'exec -a $marker sleep 1000' &
mkdir -p /tmp/m && mount -t tmpfs $marker /tmp/m
ip link add zlbr$tag type bridge
ip link add zlve$tag type veth peer name zlvp$tag
ip link set zlve$tag master zlbr$tag
truncate -s 1M /tmp/$marker.img
losetup -f /tmp/$marker.img
mkdir -p /run/cg && mount -t cgroup2 none /run/cg && mkdir /run/cg/$marker
if [ -d /run/systemd/system ]; then
  systemd-run --quiet --unit=zleak$tag -- bash -c 'exec -a $marker sleep 1000'
fi
echo ready
echo to-stderr >&2
read -r _
$ending
SCRIPT
}

# start_sandbox MODE ENDING: runs the sandbox in the background, leading a
# process group of its own, with SIGINT and SIGQUIT at their defaults as from
# a terminal, and waits until the payload is in place; sets $pid and
# $cgroups, the sandbox's cgroups on the host. The payload goes on to ENDING
# once `go` is called.
start_sandbox() {
  local mode=$1 ending=$2 guard fifo=$BATS_TEST_TMPDIR/go
  [[ $mode == plain ]] && mode=
  rm -f "$out" "$out.err" "$fifo"
  mkfifo "$fifo"
  exec {go_fd}<>"$fifo"
  env --default-signal=INT,QUIT perl -e 'setpgrp; exec @ARGV' "$SANDBOX" $mode --zaro /bin/true -- \
    bash -c "$(payload "$ending")" <&"$go_fd" >"$out" 2>"$out.err" &
  pid=$!
  wait_until 300 grep -qx ready "$out" || { cat "$out.err"; return 1; }
  guard=$(pgrep -P "$pid" -f __guard)
  cgroups=()
  for d in /sys/fs/cgroup/zaro-sandbox-*-"$guard" /sys/fs/cgroup/*/zaro-sandbox-*-"$guard"; do
    [[ -d $d ]] && cgroups+=("$d")
  done
  ((${#cgroups[@]})) || fail "no cgroup of guard $guard"
}

go() { echo go >&"$go_fd"; }

no_marked_process() { ! pgrep -f -- "$marker" >/dev/null; }
no_cgroup_left() { local d; for d in "${cgroups[@]}"; do [[ ! -d $d ]] || return 1; done; }
no_loop_left() { ! losetup -l -n -O BACK-FILE | grep -q -- "$marker"; }

assert_nothing_left() {
  wait_until 100 no_marked_process || fail "processes left: $(pgrep -af -- "$marker")"
  wait_until 100 no_cgroup_left || fail "cgroups left: ${cgroups[*]}"
  wait_until 100 test ! -e "$GUARD_LOCKS/${cgroups[0]##*/}" || fail "guard lock left: ${cgroups[0]##*/}"
  wait_until 100 no_loop_left || fail "loop devices left: $(losetup -l -n | grep -- "$marker")"
  run ip link show dev "zlbr$tag"
  assert_failure
  run ip link show dev "zlvp$tag"
  assert_failure
  assert_equal "$(host_mounts)" "$mounts_before"
}

@test "however the sandbox ends, it ends at once and leaves nothing behind" {
  # ending inside | signal to the launcher (- for none; -KILL- for its group) | status
  local cases=(
    "exit 3|-|3"
    "sleep infinity|TERM|143"
    "sleep infinity|HUP|129"
    "sleep infinity|INT|130"
    "sleep infinity|KILL|137"
    "sleep infinity|-KILL-|137"
  )
  local c ending sig want status
  for mode in "${MODES[@]}"; do
    for c in "${cases[@]}"; do
      IFS='|' read -r ending sig want <<<"$c"
      start_sandbox "$mode" "$ending"
      case $sig in
        -) go ;;
        -KILL-) kill -KILL -- "-$pid" ;;
        *) kill "-$sig" "$pid" ;;
      esac
      # At once: the launcher returns within seconds, not after the command.
      status=0
      wait_until 100 bash -c "! kill -0 $pid" || fail "$mode $sig: still running"
      wait "$pid" || status=$?
      assert_equal "$mode $sig $status" "$mode $sig $want"
      assert_equal "$(cat "$out")" ready
      if [[ $sig == - ]]; then assert_equal "$(cat "$out.err")" to-stderr; fi
      assert_nothing_left
      exec {go_fd}>&-
    done
  done
}

@test "a command ended by SIGINT inside returns its own status in both modes" {
  for mode in "${MODES[@]}"; do
    run sandbox "$mode" -- bash -c 'kill -INT $$'
    assert_equal "$mode $status" "$mode 130"
  done
}

@test "the systemd sandbox boots only its own units and shows only its own journal" {
  # A journal of an earlier boot, to play the host's persistent journal.
  # Only archived files are taken: journald still writes the active ones,
  # and tar fails on a file that changes while it reads.
  sandbox --systemd -- bash -c 'journalctl --sync --rotate &&
    tar -C /run/log/journal --exclude="*/system.journal" --exclude="*/user-*.journal" -c .' \
    >"$BATS_TEST_TMPDIR/journal.tar"
  # A line in the kernel's log, which every sandbox shares.
  echo "zaro sandbox test probe $marker" >/dev/kmsg

  # The host, as the sandbox sees it, has an enabled unit and that journal;
  # the real host is untouched (a mount namespace of the test's own).
  run unshare --mount -- bash -c '
    set -e
    marker=$1 tar=$2
    shift 2
    mount -t tmpfs probe /etc/systemd/system
    mkdir /etc/systemd/system/multi-user.target.wants
    printf "[Service]\nType=oneshot\nExecStart=/bin/touch /run/%s.ran\n[Install]\nWantedBy=multi-user.target\n" \
      "$marker" >"/etc/systemd/system/$marker.service"
    ln -s "../$marker.service" "/etc/systemd/system/multi-user.target.wants/$marker.service"
    mount -t tmpfs probe /var/log
    mkdir /var/log/journal
    tar -C /var/log/journal -xf "$tar"
    exec "$@"' probe "$marker" "$BATS_TEST_TMPDIR/journal.tar" \
    "$SANDBOX" --systemd --zaro /bin/true -- bash -c '
      systemctl is-active "$1.service"
      [ -e "/run/$1.ran" ] && echo "host unit ran"
      echo "boots: $(journalctl --list-boots --no-pager | grep -cE "^ *-?[0-9]+ [0-9a-f]{32} ")"
      journalctl -b --no-pager | grep -c "$1"' probe "$marker"
  assert_line inactive
  refute_line 'host unit ran'
  assert_line 'boots: 1'
  assert_line 0
}

@test "a checkout under /tmp, its path with spaces, runs CLI tests in both modes" {
  local co="$BATS_TEST_TMPDIR/a check out"
  mkdir -p "$co/tests/cli"
  cp -a "$ZARO_SRC/tests/sandbox" "$co/tests/"
  cp -a "$ZARO_SRC/tests/cli/run-bats" "$ZARO_SRC/tests/cli/helpers.bash" "$co/tests/cli/"
  for mode in plain systemd; do
    # (A line starting with the test keyword would be a test of this file.)
    printf '%s\n' "# sandbox: $mode" 'load helpers' \
      '@test "the checkout is there, read-only, and the command starts in it" {' \
      '  [ "$PWD" = "$ZARO_SRC" ]' \
      '  [ -f "$ZARO_SRC/tests/cli/helpers.bash" ]' \
      '  run touch "$ZARO_SRC/written"' '  [ "$status" -ne 0 ]' \
      '}' >"$co/tests/cli/probe_$mode.bats"
    # Without this bats run's variables, as a fresh checkout would run it.
    run env -i PATH="$PATH" bash -c 'cd -- "$1" && tests/cli/run-bats "tests/cli/probe_$2.bats" /bin/true' \
      probe "$co" "$mode"
    assert_success
    assert_line --partial 'ok 1 the checkout is there'
  done
  [ ! -e "$co/written" ]
}

@test "stale cgroups of guards that are gone are removed, live ones kept" {
  local base=/sys/fs/cgroup/unified start
  [[ -d $base ]] || base=/sys/fs/cgroup
  read -r -a start <<<"$(sed 's/.*) //' "/proc/$$/stat")"
  # The host's cgroups are shared with other checkouts' runs: names of our
  # own, their PIDs dead (beyond any pid_max) unless said otherwise.
  # name | age (old: older than a minute) | its guard's lock file | kept?
  local cases=(
    "${start[19]}-$$|old|none|kept"
    "$((start[19] + 1))-$$|old|none|removed"
    "1$$-999999990|old|none|removed"
    "1$$-999999991|young|none|kept"
    "1$$-999999992|old|held|kept"
    "1$$-999999993|old|free|removed"
    "1$$-999999994|young|free|kept"
  )
  local c name age lock want dirs=() fd held=()
  mkdir -p "$GUARD_LOCKS"
  for c in "${cases[@]}"; do
    IFS='|' read -r name age lock want <<<"$c"
    name=zaro-sandbox-$name
    dirs+=("$base/$name")
    mkdir "$base/$name"
    [[ $age == young ]] || touch -d '2 minutes ago' "$base/$name"
    case $lock in
      held) exec {fd}>>"$GUARD_LOCKS/$name"; flock -n "$fd"; held+=("$fd") ;;
      free) touch -d '2 minutes ago' "$GUARD_LOCKS/$name" ;;
    esac
  done
  run sandbox plain -- true
  local got=() d
  for c in "${cases[@]}"; do
    IFS='|' read -r name age lock want <<<"$c"
    d=$base/zaro-sandbox-$name
    [[ -d $d ]] && got+=("$name|$age|$lock|kept") || got+=("$name|$age|$lock|removed")
    # A lock file goes with its dead guard; a held one stays.
    [[ $lock != free || ! -e $GUARD_LOCKS/zaro-sandbox-$name || $age == young ]] ||
      got+=("lock file of $name kept")
  done
  for fd in "${held[@]}"; do exec {fd}>&-; done
  # Once let go, these are stale to every sandbox: another checkout's may
  # remove one first.
  for d in "${dirs[@]}"; do
    rmdir "$d" 2>/dev/null || [[ ! -d $d ]] || fail "cannot remove $d"
    rm -f "$GUARD_LOCKS/${d##*/}"
  done
  assert_success
  assert_equal "$(printf '%s\n' "${got[@]}")" "$(printf '%s\n' "${cases[@]}")"
}

# A sibling sandbox caught between making its cgroups and joining them, its
# guard in a PID namespace of its own (no other sandbox can see it) and below
# another cgroup in the first hierarchy than the sandbox that starts then
# (whose view of the other hierarchies it shares): that sandbox leaves the
# sibling's cgroups alone, and the sibling starts.
@test "a sibling still starting keeps its cgroups, wherever its guard runs" {
  local hold=$BATS_TEST_TMPDIR/hold first
  mkdir -p "$hold/bin"
  mkfifo "$hold/go"
  # The holder, started through setpriv, is what joins the cgroups: the
  # sibling's waits there until the test lets it go on.
  printf '%s\n' '#!/bin/bash' \
    'if [[ " $* " == *" __inner_holder "* ]]; then echo "$*" >"$HOLD/paused"; read -r _ <"$HOLD/go"; fi' \
    'exec /usr/bin/setpriv "$@"' >"$hold/bin/setpriv"
  chmod +x "$hold/bin/setpriv"
  # The first hierarchy the sandbox lists (its guard lock once lay there).
  local id ctrls path
  IFS=: read -r id ctrls path </proc/self/cgroup
  if [[ -z $ctrls ]]; then
    first=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
  else
    first=$(findmnt -n -t cgroup -O "${ctrls%%,*}" -o TARGET | head -n 1)
  fi
  first=$first${path%/}/zaro-probe-$tag
  mkdir "$first"
  PROBE_CGROUP=$first
  HOLD=$hold unshare --mount --pid --fork --mount-proc -- bash -c '
    echo "$BASHPID" >"$1/cgroup.procs"
    mount --bind "$HOLD/bin" /usr/local/sbin
    shift
    "$@"' probe "$first" "$SANDBOX" --zaro /bin/true -- true >"$out" 2>&1 &
  SIBLING=$!
  local cgroups=() d status=0
  wait_until 300 test -s "$hold/paused"
  for d in $(<"$hold/paused"); do [[ $d == /sys/fs/cgroup/* ]] && cgroups+=("$d"); done
  ((${#cgroups[@]})) || fail "no cgroups in: $(<"$hold/paused")"

  run sandbox plain -- true
  assert_success
  for d in "${cgroups[@]}"; do [[ -d $d ]] || fail "$d was removed"; done
  echo go >"$hold/go"
  wait "$SIBLING" || status=$?
  assert_equal "$status $(<"$out")" "0 "
  wait_until 100 no_cgroup_left || fail "cgroups left: ${cgroups[*]}"
}

@test "a failing boot shows the jobs and the end of the sandbox's journal, status 125" {
  run env ZARO_SANDBOX_BOOT_TIMEOUT=0 "$SANDBOX" --systemd --zaro /bin/true -- true
  assert_equal "$status" 125
  assert_line --partial 'boot did not finish'
  assert_line '--- systemctl list-jobs'
  assert_line '--- the last 200 lines of the journal'
  ((${#lines[@]} < 400)) || fail "${#lines[@]} lines of output"
}

@test "a missing command fails before boot, naming its package" {
  run unshare --mount -- bash -c 'mount --bind /dev/null "$(command -v machinectl)" && exec "$@"' probe \
    "$SANDBOX" --systemd --zaro /bin/true -- true
  assert_equal "$status" 125
  assert_output 'sandbox: missing command machinectl (install the systemd-container package)'
}

@test "usage errors" {
  run "$SANDBOX" --zaro /nonexistent -- true
  assert_equal "$status" 125
  assert_output --partial 'not found or not executable'
  run "$SANDBOX" --zaro /bin/true
  assert_equal "$status" 125
  assert_output --partial usage
}

@test "--host-net shares the host's network but cannot change it" {
  run "$SANDBOX" --host-net --zaro /bin/true -- bash -c '
    readlink /proc/self/ns/net
    hostname
    ip link add zlbr'"$tag"' type bridge 2>/dev/null && echo link-added
    echo 1 2>/dev/null >/proc/sys/net/ipv4/ip_forward && echo sysctl-written
    mkdir -p /tmp/m && mount -t tmpfs '"$marker"' /tmp/m && echo mounted'
  assert_success
  assert_equal "${lines[*]}" "$(readlink /proc/self/ns/net) zaro-sandbox mounted"
  run ip link show dev "zlbr$tag"
  assert_failure
  assert_equal "$(host_mounts)" "$mounts_before"

  run "$SANDBOX" --systemd --host-net --zaro /bin/true -- true
  assert_equal "$status" 125
  assert_output --partial 'plain sandbox only'
}
