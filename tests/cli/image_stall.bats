# sandbox: plain
# An image pull against a mirror that accepts and never answers: the
# mirror's name leads to a local server that holds every connection.
load helpers

IMAGES=/var/lib/zaro/images

setup_file() {
  echo '127.0.0.1 deb.debian.org' >>/etc/hosts
}

teardown() {
  [[ -z ${SILENT:-} ]] || kill "$SILENT" 2>/dev/null || true
  [[ -z ${PULL:-} ]] || kill -9 "$PULL" 2>/dev/null || true
  [[ -z ${HOLDER:-} ]] || kill "$HOLDER" 2>/dev/null || true
  rm -rf /run/fake-deboot
}

# A server on port 80 that takes connections and never says a word.
silent_mirror() {
  python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 80)); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' &
  SILENT=$!
  wait_until 50 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80'
}

@test "a pull killed while debootstrap waits on the mirror ends its programs and leaves nothing" {
  silent_mirror
  zaro image pull debian:12 >/run/pull.out 2>&1 &
  PULL=$!
  wait_until 600 pgrep -x wget
  kill -9 "$PULL"
  wait "$PULL" || true
  PULL=
  # Nothing of the pull runs on: debootstrap and its wget end with it.
  # ("[d]" keeps the pattern from matching the shell that runs it.)
  wait_until 600 bash -c '! pgrep -x wget && ! pgrep -f "[d]ebootstrap --variant"'
  [ ! -e $IMAGES/debian_12 ]
  run zaro image list
  assert_success
  assert_output "No images found."
  [ ! -e $IMAGES/.debian_12.create ] && [ ! -e $IMAGES/.debian_12.lock ]

  # The next pull is no refusal: it runs debootstrap (which now finds no
  # mirror) and leaves nothing either.
  kill "$SILENT"
  wait "$SILENT" 2>/dev/null || true
  SILENT=
  run zaro image pull debian:12
  assert_failure
  refute_output --partial "already exists"
  assert_output --partial "Error: debootstrap failed: "
  [ ! -e $IMAGES/debian_12 ] && [ ! -e $IMAGES/.debian_12.create ]
}

# A stand-in debootstrap: it leaves a descendant in a session of its own
# (holding what it inherited, the name's lock among it), says it is there
# and blocks, until /run/fake-deboot/fail says to fail at once.
fake_debootstrap() {
  mkdir -p /run/fake-deboot
  cat >/run/fake-deboot/debootstrap <<'SH'
#!/bin/bash
[[ -e /run/fake-deboot/fail ]] && { echo "stand-in: no mirror" >&2; exit 1; }
setsid sleep 3001 </dev/null >/dev/null 2>&1 &
touch /run/fake-deboot/running
exec sleep 3002
SH
  chmod +x /run/fake-deboot/debootstrap
}

@test "a killed pull's programs end with it, a descendant in its own session included; the next pull does not hang" {
  fake_debootstrap
  PATH=/run/fake-deboot:$PATH zaro image pull debian:12 >/run/pull.out 2>&1 &
  PULL=$!
  wait_until 600 test -e /run/fake-deboot/running
  kill -9 "$PULL"
  wait "$PULL" || true
  PULL=
  wait_until 600 bash -c '! pgrep -x -f "sleep 300[12]"'
  touch /run/fake-deboot/fail
  run timeout 120 env PATH=/run/fake-deboot:$PATH zaro image pull debian:12
  assert_failure 1
  refute_output --partial "Waiting for another command"
  assert_output --partial "Error: debootstrap failed: "
  [ ! -e $IMAGES/debian_12 ] && [ ! -e $IMAGES/.debian_12.create ] && [ ! -e $IMAGES/.debian_12.lock ]
}

@test "a pull that finds the name taken says what it waits for, and goes on once it is free" {
  fake_debootstrap
  touch /run/fake-deboot/fail
  mkdir -p $IMAGES
  # Another command holding the name, for as long as the test says.
  (exec 8>$IMAGES/.debian_12.lock && flock 8 && exec sleep 3003) &
  HOLDER=$!
  wait_until 100 bash -c "! flock -n $IMAGES/.debian_12.lock true"
  PATH=/run/fake-deboot:$PATH zaro image pull debian:12 >/run/pull.out 2>&1 &
  PULL=$!
  wait_until 600 grep -q "Waiting for another command on image debian:12 to end..." /run/pull.out
  kill "$HOLDER"
  HOLDER=
  local rc=0
  wait "$PULL" || rc=$?
  PULL=
  assert_equal "$rc" 1
  run cat /run/pull.out
  assert_output --partial "Error: debootstrap failed: "
}
