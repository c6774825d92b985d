# sandbox: none
# The mirror probe of the tests that run debootstrap: an absent or silent
# mirror gives up after one short connect and names the mirror and the cause.
load helpers

# Sets STALLED to a loopback port that accepts no connection at all: its
# queue is full, so the kernel drops the next SYN and a connect waits until
# the client gives up.
start_stalled_port() {
  python3 -u -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
port = s.getsockname()[1]
held = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    held.append(c)
print(port, flush=True)
time.sleep(60)
' >"$BATS_TEST_TMPDIR/port" 3>&- &
  STALL_PID=$!
  wait_until 600 test -s "$BATS_TEST_TMPDIR/port"
  STALLED=$(<"$BATS_TEST_TMPDIR/port")
}

teardown() {
  [[ -z ${STALL_PID:-} ]] || kill "$STALL_PID" 2>/dev/null || true
}

@test "mirror probe: an unreachable mirror is named with curl's reason" {
  closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start_stalled_port
  # mirror port | what curl says. The stalled one ends on the connect limit
  # ("Failed to connect"), long before the overall one ("Connection timed out").
  cases=(
    "$closed|(7) Failed to connect to 127.0.0.1 port $closed after * ms: Couldn't connect to server"
    "$STALLED|(28) Failed to connect to 127.0.0.1 port $STALLED after * ms: Timeout was reached"
  )
  for c in "${cases[@]}"; do
    url=http://127.0.0.1:${c%%|*}/debian
    run mirror_probe "$url"
    assert_failure
    [[ $output == "the Debian mirror $url cannot be reached from the sandbox: "${c#*|} ]] ||
      fail "unexpected reason: $output"
  done
}
