# sandbox: none
# Seen from the host: the sandbox passes the exit status and output through
# and leaves no process, mount, network device or cgroup behind, however it ends.
load helpers

setup() {
  SANDBOX=$ZARO_SRC/tests/sandbox/run
  tag=$(printf '%05d' $((RANDOM % 100000)))
  marker=zaro-leak-$tag-$$
  out=$BATS_TEST_TMPDIR/out
  mounts_before=$(host_mounts)
}

host_mounts() { cut -d' ' -f5 /proc/self/mountinfo | sort; }

cgroup_base() {
  if [[ $(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
    echo /sys/fs/cgroup/unified
  else
    echo /sys/fs/cgroup
  fi
}

# The payload makes one of everything that could leak: a background process,
# a mount, a bridge with a veth pair, and with systemd a transient unit.
payload() {
  local ending=$1
  cat <<SCRIPT
set -e
bash -c 'exec -a $marker sleep 1000' &
mkdir -p /tmp/m && mount -t tmpfs $marker /tmp/m
ip link add zlbr$tag type bridge
ip link add zlve$tag type veth peer name zlvp$tag
ip link set zlve$tag master zlbr$tag
if [ -d /run/systemd/system ]; then
  systemd-run --quiet --unit=zleak$tag -- bash -c 'exec -a $marker sleep 1000'
fi
echo ready
echo to-stderr >&2
$ending
SCRIPT
}

# start_sandbox MODE ENDING: runs the sandbox in a session of its own in the
# background and waits until the payload is in place; sets $pid.
start_sandbox() {
  local mode=$1 ending=$2
  rm -f "$out" "$out.err"
  setsid "$SANDBOX" $mode --zaro /bin/true -- bash -c "$(payload "$ending")" >"$out" 2>"$out.err" &
  pid=$!
  wait_until 300 grep -qx ready "$out"
}

no_marked_process() { ! pgrep -f -- "$marker" >/dev/null; }

assert_nothing_left() {
  wait_until 100 no_marked_process || { pgrep -af -- "$marker"; return 1; }
  run ip link show dev "zlbr$tag"
  assert_failure
  run ip link show dev "zlvp$tag"
  assert_failure
  assert_equal "$(host_mounts)" "$mounts_before"
  refute [ -e "$(cgroup_base)/zaro-sandbox-$pid" ]
}

@test "exit status and output pass through, nothing is left behind" {
  for mode in "" --systemd; do
    start_sandbox "$mode" "exit 3"
    status=0
    wait "$pid" || status=$?
    assert_equal "$status" 3
    assert_equal "$(cat "$out")" ready
    assert_equal "$(cat "$out.err")" to-stderr
    assert_nothing_left
  done
}

@test "SIGKILL to the launcher ends the sandbox and leaves nothing behind" {
  for mode in "" --systemd; do
    start_sandbox "$mode" "sleep infinity"
    kill -KILL "$pid"
    wait "$pid" || true
    # A killed launcher cannot remove its cgroup; the next sandbox does.
    [ -z "$mode" ] || "$SANDBOX" --systemd --zaro /bin/true -- true
    assert_nothing_left
  done
}

@test "SIGKILL to the launcher's process group leaves nothing behind" {
  for mode in "" --systemd; do
    start_sandbox "$mode" "sleep infinity"
    kill -KILL -- "-$pid"
    wait "$pid" || true
    [ -z "$mode" ] || "$SANDBOX" --systemd --zaro /bin/true -- true
    assert_nothing_left
  done
}

@test "a failing boot is reported with the journal and status 125" {
  run env ZARO_SANDBOX_BOOT_TIMEOUT=0 "$SANDBOX" --systemd --zaro /bin/true -- true
  assert_equal "$status" 125
  assert_output --partial 'boot did not finish'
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
