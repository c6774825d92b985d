#!/usr/bin/env bash
# `compose up` of a stack of N native services against the floor: a script
# that writes the same unit files, runs one `systemctl daemon-reload` and one
# `systemctl start` of them all. Counts systemd's reloads per `compose up`.
# RUNS (default 5) timed runs per side. Runs inside a systemd sandbox.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -gt 0 ] || set -- 10 50 200
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- env RUNS="${RUNS:-5}" bash "$here/compose_inner.bash" "$@"
