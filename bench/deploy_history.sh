#!/usr/bin/env bash
# The deploy history beside histories of growing length. First one deploy's
# records alone (running record, its count, its end), then whole deploys
# (the target's lock, the recovery of a killed deploy, the deploy and its
# records, over instances kept in memory): both must cost the same beside
# 55,000 earlier entries as beside none.
#   bench/deploy_history.sh [DEPLOYS]   (ZARO_BIN names the zaro build)
set -euo pipefail
. "$(dirname "$0")/load.bash"
tool=$(dirname "${ZARO_BIN:-build/zaro}")/bench/deploy_tool
deploys=${1:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "records alone: entries  median ms  slowest ms  (per deploy, $deploys deploys)"
for n in 0 5500 55000; do
    read -r median slowest < <("$tool" history "$dir/h$n" "$n" "$deploys")
    printf '%21d  %9s  %10s\n' "$n" "$median" "$slowest"
done
echo "whole deploys: entries  median ms  after a kill ms  slowest ms  (per deploy, $deploys deploys)"
for n in 0 5500 55000; do
    read -r median killed slowest < <("$tool" deploy "$dir/d$n" "$n" "$deploys")
    printf '%21d  %9s  %15s  %10s\n' "$n" "$median" "$killed" "$slowest"
done
bench_load end
# Whole deploys through the program, of one real BusyBox instance, in the
# systemd sandbox; DEPLOY_HISTORY_OTHER names another build to time beside it.
if [ "${DEPLOY_HISTORY_SANDBOX:-1}" = 1 ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    "$here/../tests/sandbox/run" --systemd --zaro "$(readlink -f "${ZARO_BIN:-build/zaro}")" -- \
        bash "$here/deploy_history_inner.sh" "$here/.." "${DEPLOY_HISTORY_ROUNDS:-7}" "${DEPLOY_HISTORY_OTHER:-}"
    bench_load end
fi
