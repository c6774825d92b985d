#!/usr/bin/env bash
# `zaro health check` of an HTTP check beside the curl a shell loop would run
# for the same check, inside a systemd sandbox with the workload's machine
# running (so the address is asked of the machine manager, as on a host).
# Commands take turns (bench/interleave.py); medians and ratios with the load.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- bash "$here/health_inner.bash"
