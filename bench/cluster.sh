#!/usr/bin/env bash
# The cluster scheduler: Google Benchmark figures for one placement over node
# and assignment counts (bench/cluster_bench), then `zaro cluster schedule`
# on a state of NODES nodes and ASSIGNMENTS assignments beside jq reading and
# rewriting the same state.json (hyperfine, inside a sandbox). The state file
# lives in the checkout's build tree (a real disk), linked into the sandbox.
# Last, the peak memory of one `cluster schedule` on a large state
# (MEM_ASSIGNMENTS assignments, about 98 MiB at 290,000) beside jq's.
# Usage: ZARO_BIN=build-bench/zaro bench/cluster.sh  (NODES=100 ASSIGNMENTS=10000 RUNS=30 MEM_ASSIGNMENTS=290000)
set -euo pipefail
exec </dev/null  # a bench reads no input (see bench/load.bash)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
build=$(dirname "$(readlink -f "$zaro")")
data=${CLUSTER_BENCH_DIR:-$build/cluster-bench}
nodes=${NODES:-100}
assignments=${ASSIGNMENTS:-10000}
if [[ ${1:-} != --inner ]]; then
  "$build/bench/cluster_bench" --benchmark_min_time=0.2 ${BENCH_FILTER:+--benchmark_filter=$BENCH_FILTER}
  mkdir -p "$data"
  "$build/bench/cluster_bench" --write-state "$data/state.json" "$nodes" "$assignments"
  "$build/bench/cluster_bench" --write-state "$data/big.json" "$nodes" "${MEM_ASSIGNMENTS:-290000}"
  printf '{"cluster_id":"x","node_id":"node-0000","node_name":"node-0000","raft_port":7946,"rpc_port":7947,"mesh_enabled":false}' \
    >"$data/config.json"
  exec "$src/tests/sandbox/run" --zaro "$zaro" -- env CLUSTER_BENCH_DIR="$data" bash "$here/cluster.sh" --inner
fi

runs=${RUNS:-30}
f=/var/lib/zaro/cluster/state.json
# The same change both ways: one assignment put under a fixed id, the file rewritten whole.
jq_cmd="jq '.assignments.bench = {workload_id: \"bench\", workload_name: \"bench\", node_id: \"node-0001\", status: \"scheduled\", resources: {cpu_cores: 1, memory_mb: 256}, constraints: {}, assigned_at: \"2026-12-15T00:00:00Z\", started_at: \"0001-01-01T00:00:00Z\"} | .version += 1' $f >$f.jq && mv $f.jq $f"
compare() { # WHERE
  hyperfine -N --warmup 3 --runs "$runs" --export-json /tmp/cluster-hf.json "zaro cluster schedule bench" >/dev/null 2>&1
  hyperfine --warmup 3 --runs "$runs" --export-json /tmp/cluster-jq.json "$jq_cmd" >/dev/null 2>&1
  local z j
  z=$(jq '.results[0].median' /tmp/cluster-hf.json)
  j=$(jq '.results[0].median' /tmp/cluster-jq.json)
  awk -v w="$1" -v z="$z" -v j="$j" 'BEGIN { printf "%s: cluster schedule median %.1f ms, jq rewrite median %.1f ms, ratio %.2fx\n", w, z*1000, j*1000, z/j }'
}
mkdir -p /var/lib/zaro/cluster
cp "$data/state.json" "$data/config.json" /var/lib/zaro/cluster/
echo "state: $(jq '.nodes | length' $f) nodes, $(jq '.assignments | length' $f) assignments, $(($(stat -c %s $f) >> 10)) KiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
compare "tmpfs"
# On a real disk zaro's rename is preceded by an fsync of the file and its directory; jq's is not.
mount --bind "$data" /var/lib/zaro/cluster
mount -o remount,bind,rw /var/lib/zaro/cluster  # the checkout is read-only inside
compare "disk"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# Peak resident memory for one change of a large state, against the file's size.
umount /var/lib/zaro/cluster
cp "$data/big.json" $f
size=$(stat -c %s $f)
peak() { /usr/bin/time -f %M -o /tmp/cluster-rss "$@" >/dev/null 2>&1; cat /tmp/cluster-rss; }
zk=$(peak zaro cluster schedule mem-bench)
cp "$data/big.json" $f
jk=$(peak bash -c "$jq_cmd")
awk -v s="$size" -v z="$zk" -v j="$jk" 'BEGIN { printf "large state %.1f MiB: cluster schedule peak %.0f MiB (%.2fx the file), jq rewrite peak %.0f MiB (%.2fx)\n", s/1048576, z/1024, z*1024/s, j/1024, j*1024/s }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
