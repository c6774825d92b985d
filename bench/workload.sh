#!/usr/bin/env bash
# `workload list` over N container workloads (all running, or WORKLOAD_RUNNING of them) against
# the cheapest per-workload probe a script would run: N times
# `machinectl show <machine> -p State --value`. Runs inside a systemd sandbox; the running
# workloads are booted systemd-nspawn machines, started in batches (bench/history.md, "Workload listing", says why).
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# ZARO_BEFORE: another build of the program (a path under the checkout), timed in the same runs.
if [ -n "${ZARO_BEFORE:-}" ]; then
  ZARO_BEFORE=$(realpath "$ZARO_BEFORE")
  export ZARO_BEFORE
fi
[ $# -gt 0 ] || set -- 200 1000
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- bash "$here/workload_inner.bash" "$@"
