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
