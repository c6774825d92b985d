# Sourced by the store benchmarks. A sandbox that stays up while a benchmark
# runs, with the store path /var/lib/zaro/cas bind-mounted from a directory
# on the disk, so `zaro cas build` runs against a disk store as a user's would.
# The sandbox binds host paths read-only; the store's bind is made writable again.
# Commands enter it with nsenter, which costs milliseconds where starting a
# sandbox costs seconds, and caches can be dropped on the host between runs.
#   store_sandbox_start STOREDIR   sets $in_store: a command prefix
#   binds_sandbox_start HOSTDIR:PATH...   the same with any writable binds
#   store_sandbox_stop
binds_sandbox_start() {
  local mark=zaro-bench-store-$$ setup="" bind
  for bind in "$@"; do
    mkdir -p "${bind%%:*}"
    setup+="mkdir -p ${bind#*:} && mount --bind ${bind%%:*} ${bind#*:} && mount -o remount,bind,rw ${bind#*:} && "
  done
  "$src/tests/sandbox/run" --zaro "$zaro" -- bash -c "$setup exec -a $mark sleep infinity" &
  store_sandbox_pid=$!
  local pid=
  for _ in $(seq 100); do
    pid=$(pgrep -f "^$mark" || true)
    [[ -n $pid ]] && break
    sleep 0.1
  done
  [[ -n $pid ]] || { echo "sandbox did not come up" >&2; return 1; }
  in_store="nsenter -t $pid -m -p --"
}

store_sandbox_start() { binds_sandbox_start "$1:/var/lib/zaro/cas"; }

store_sandbox_stop() {
  kill -KILL "$store_sandbox_pid" 2>/dev/null || true
  wait "$store_sandbox_pid" 2>/dev/null || true
}
