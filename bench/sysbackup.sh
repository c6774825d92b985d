#!/usr/bin/env bash
# `system backup` and `system restore` of a platform configuration (an
# /etc/zaro of 1,000 files, a store refs directory of 10,000 manifests)
# beside `tar czf` and `tar xzf` of the same paths. Runs in the plain sandbox.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --zaro "$zaro" -- bash "$here/sysbackup_inner.bash" "${SYSBACKUP_BENCH_RUNS:-8}"
