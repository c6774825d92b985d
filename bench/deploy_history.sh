#!/usr/bin/env bash
# The deploy history's writes beside histories of growing length: one
# deploy's records (running record, its count, its end) must cost the same
# beside 55,000 earlier entries as beside none.
#   bench/deploy_history.sh [DEPLOYS]   (ZARO_BIN names the zaro build)
set -euo pipefail
. "$(dirname "$0")/load.bash"
tool=$(dirname "${ZARO_BIN:-build/zaro}")/bench/deploy_tool
deploys=${1:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "entries  median ms  slowest ms  (per deploy, $deploys deploys)"
for n in 0 5500 55000; do
    read -r median slowest < <("$tool" history "$dir/$n" "$n" "$deploys")
    printf '%7d  %9s  %10s\n' "$n" "$median" "$slowest"
done
bench_load end
