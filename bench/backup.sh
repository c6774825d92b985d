#!/usr/bin/env bash
# Backups and the mode toggle on the store bench's small tree (10,000 files,
# 300 MB), beside what a user would run instead: `backup create` of the
# unchanged tree against sha256sum of its files; `backup restore` and
# `workload create` of a stored image against `cp -a` and
# `cp -r --reflink=auto`; `workload toggle` of a stopped workload
# against tar czf + rm -rf + tar xzf of the same tree. Runs in a systemd sandbox.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- bash "$here/backup_inner.bash" "${BACKUP_BENCH_RUNS:-3}" "${BACKUP_BENCH_ONLY:-all}"
