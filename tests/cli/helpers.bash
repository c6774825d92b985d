# Shared setup for the CLI tests. A bats file starts with
#   # sandbox: systemd      (or: plain, none - see docs/TESTING.md)
#   load helpers
# and then has bats-support, bats-assert and the helpers below.

bats_lib=${BATS_LIB_DIR:-/usr/lib/bats}
load "$bats_lib/bats-support/load"
load "$bats_lib/bats-assert/load"
unset bats_lib

# The repo root (fixtures live under $ZARO_SRC/tests/fixtures) and the program.
: "${ZARO_SRC:=$(cd -- "$BATS_TEST_DIRNAME/../.." && pwd)}"
: "${ZARO:=zaro}"
export ZARO_SRC ZARO

# guard_seconds TRIES: how long a wait of TRIES x 0.1 s may last. A loaded
# machine (parallel builds and sandboxes) starves starts for many seconds, so
# a guard never gives up before a minute; passing waits end as soon as they can.
guard_seconds() { echo $(( $1 / 10 > 60 ? $1 / 10 : 60 )); }

# wait_until TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails after TRIES x 0.1 s, at least a minute (guard_seconds). A guard
# against hanging, not a timing check.
wait_until() {
  local end=$(( SECONDS + $(guard_seconds "$1") ))
  shift
  while ((SECONDS <= end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "wait_until: gave up on: $*" >&2
  return 1
}

# traced PID OUT [STRACE OPTIONS...] -- COMMAND...: runs COMMAND while strace
# follows every thread of the running process PID (new ones too), writing
# what it saw to OUT; with -c, `calls OUT NAME` reads a system call's count.
traced() {
  local pid=$1 out=$2 opts=() st
  shift 2
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  strace -f -qq "${opts[@]}" -o "$out" -p "$pid" &
  st=$!
  # Every thread attached before COMMAND starts.
  wait_until 100 bash -c "! grep -qx 'TracerPid:[[:space:]]*0' /proc/$pid/task/*/status"
  "$@"
  kill -INT "$st"
  wait "$st" || true
}
calls() { awk -v n="$2" '$NF == n && $4 ~ /^[0-9]+$/ {c = $4} END {print c + 0}' "$1"; }

# wait_for_unit_active UNIT [TRIES]: waits for a systemd unit to be active;
# fails at once with its status when it failed, or after TRIES x 0.1 s (300),
# at least a minute (guard_seconds).
wait_for_unit_active() {
  local unit=$1 end state
  end=$(( SECONDS + $(guard_seconds "${2:-300}") ))
  while ((SECONDS <= end)); do
    state=$(systemctl is-active -- "$unit" 2>/dev/null) || true
    case $state in
      active) return 0 ;;
      failed) break ;;
    esac
    sleep 0.1
  done
  echo "wait_for_unit_active: $unit is ${state:-unknown}" >&2
  systemctl status --no-pager -l -- "$unit" >&2 || true
  journalctl --no-pager -u "$unit" >&2 || true
  return 1
}

# mirror_probe URL: succeeds when the Debian mirror at URL serves its bookworm
# Release file; otherwise prints why. One try with a 2 s connect and 10 s in
# all, so a missing network costs seconds before the tests skip.
mirror_probe() {
  local err
  err=$(curl -sS -f --connect-timeout 2 --max-time 10 -o /dev/null "$1/dists/bookworm/Release" 2>&1) && return 0
  printf 'the Debian mirror %s cannot be reached from the sandbox: %s\n' "$1" "${err#curl: }"
  return 1
}

# exec_shape SHAPE SECS: a shell line for an exec that marks /root/mark once
# it runs and keeps `sleep SECS` running: run in the shell's place (direct),
# waited for (waited), or started in the background (background).
exec_shape() {
  case $1 in
    direct) echo "echo \$\$ >/root/mark; exec sleep $2" ;;
    waited) echo "echo \$\$ >/root/mark; sleep $2; true" ;;
    background) echo "sleep $2 & echo \$\$ >/root/mark; wait" ;;
  esac
}

# make_busybox_rootfs DIR: a tiny OS tree from busybox-static: every applet
# linked in /bin, root user, os-release. Enough for systemd-nspawn.
make_busybox_rootfs() {
  local dir=$1
  mkdir -p "$dir"/{bin,sbin,etc,dev,proc,sys,tmp,run,root,var/tmp,usr/bin,usr/sbin,usr/lib}
  chmod 1777 "$dir/tmp" "$dir/var/tmp"
  chmod 0700 "$dir/root"
  cp /bin/busybox "$dir/bin/busybox"
  # One process for all ~270 links: a fork per link costs seconds on a busy machine.
  # shellcheck disable=SC2046 # applet names are single words
  perl -e 'chdir shift or die; for (@ARGV) { -e or -l or symlink "busybox", $_ or die "$_: $!" }' \
    "$dir/bin" $(/bin/busybox --list | grep -vx busybox)
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$dir/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$dir/etc/group"
  printf 'NAME="BusyBox"\nID=busybox\nPRETTY_NAME="BusyBox"\n' >"$dir/usr/lib/os-release"
  ln -s ../usr/lib/os-release "$dir/etc/os-release"
  : >"$dir/etc/machine-id"
  echo busybox >"$dir/etc/hostname"
}

# busybox_machine NAME: a BusyBox tree in /var/lib/machines/NAME that the
# host's systemd-nspawn@NAME.service can boot here (a drop-in for the
# sandbox's nspawn); the unit is not started.
busybox_machine() {
  make_busybox_rootfs "/var/lib/machines/$1" >/dev/null
  ln -s ../bin/busybox "/var/lib/machines/$1/sbin/init"
  mkdir -p /etc/systemd/system/systemd-nspawn@.service.d
  printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --settings=override --machine=%%i\nTimeoutStopSec=20s\n' \
    >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
  systemctl daemon-reload
}

# busy_loops N: N shell loops keeping the CPUs busy, their pids in BUSY_PIDS
# (kill "${BUSY_PIDS[@]}" ends them).
busy_loops() {
  BUSY_PIDS=()
  local _
  for _ in $(seq 1 "$1"); do
    (while :; do :; done) &
    BUSY_PIDS+=($!)
  done
}

# kill_while_activating UNIT COMMAND...: gives UNIT a start that waits 8 s
# (a drop-in "slow.conf", which the caller removes), runs COMMAND in the
# background and kills it with SIGKILL at a fixed point: once UNIT is
# activating. The start job stays queued in the service manager.
kill_while_activating() {
  local unit=$1 pid
  shift
  mkdir -p "/etc/systemd/system/$unit.d"
  printf '[Service]\nExecStartPre=/bin/sleep 8\n' >"/etc/systemd/system/$unit.d/slow.conf"
  systemctl daemon-reload
  "$@" >/dev/null 2>&1 &
  pid=$!
  wait_until 200 bash -c "[ \"\$(systemctl show -p ActiveState --value $unit)\" = activating ]"
  kill -KILL "$pid"
  wait "$pid" || true
}

# kill_at_random COUNT MAX_MS COMMAND...: runs COMMAND COUNT times, each run
# killed after a random 0 to MAX_MS-1 ms (MAX_MS below 1000): SIGKILL, and
# SIGTERM every third run. "{}" in an argument becomes the run's number.
kill_at_random() {
  local count=$1 max=$2 i pid sig
  shift 2
  for ((i = 1; i <= count; i++)); do
    "${@//\{\}/$i}" >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%03d' $((RANDOM % max)))"
    sig=KILL
    ((i % 3)) || sig=TERM
    kill -s "$sig" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
