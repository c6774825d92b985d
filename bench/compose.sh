#!/usr/bin/env bash
# `compose up` beside what a user runs instead, every comparison in rounds
# that take turns (bench/interleave.py), every side ending when all members
# are active:
#   - a stack of three native services against three `systemctl start` runs
#     of the same units installed and loaded, and against the same work by
#     hand (copy the unit files, `systemctl daemon-reload`, three starts);
#   - stacks of N services against the floor: the same unit files copied, one
#     daemon-reload and one `systemctl start` of them all.
# Counts systemd's reloads per `compose up`. ROUNDS (default 8) rounds of 3
# runs for three services, RUNS (default 5) rounds of one run for each N.
# Usage: bench/compose.sh [N...]   (default: 10 50 200; 0 for three services alone)
# Runs inside a systemd sandbox.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -gt 0 ] || set -- 10 50 200
[ "$*" = 0 ] && set --
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- \
  env ROUNDS="${ROUNDS:-8}" RUNS="${RUNS:-5}" bash "$here/compose_inner.bash" "$@"
