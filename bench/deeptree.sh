#!/usr/bin/env bash
# Time and peak memory of removing a container tree thousands of levels
# deep (names of 200 bytes) with `zaro container delete`, beside `rm -rf` of
# the same tree, in one sandbox with systemd. A delete also runs the
# container's unit steps; the delete of an empty container, timed in the same
# round, is their cost, and the removal alone is the deep delete less that.
# Each size runs ROUNDS rounds (default 5), the two commands taking turns in
# an order that swaps each round; medians of the elapsed seconds and of the
# largest resident set (/usr/bin/time %M, in KiB). The removal should
# grow linearly with the depth, as rm's does.
#   DEEPTREE_LEVELS="3000 10000 30000 60000" ROUNDS=5
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}

# The inner script is an argument: stdin is /dev/null (load.bash), and a
# command of it could otherwise read the rest of the script as its input.
IFS= read -r -d '' inner <<'INNER' || true
set -euo pipefail
deep() { # DIR LEVELS
  python3 - "$1" "$2" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 200
for _ in range(int(sys.argv[2])):
    os.mkdir(name, dir_fd=fd)
    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
os.close(fd)
PY
}
timed() { # CMD...: "seconds KiB" of one run (the clock read around it, as %e has centiseconds)
  local t0 t1 kib
  t0=$(date +%s%N)
  kib=$({ /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -1)
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}') $kib"
}
zaro_round() { # LEVELS: "empty-s deep-s deep-KiB", the empty container's delete first
  local empty deep_
  zaro container create --name shallow >/dev/null
  empty=$(timed zaro container delete shallow)
  zaro container create --name deep >/dev/null
  deep /var/lib/zaro/containers/deep "$1"
  sync
  deep_=$(timed zaro container delete deep)
  echo "${empty% *} $deep_"
}
rm_round() { # LEVELS: "seconds KiB"
  mkdir -p /var/lib/zaro/plain
  deep /var/lib/zaro/plain "$1"
  sync
  timed rm -rf /var/lib/zaro/plain
}
results=$(mktemp)
for levels in $DEEPTREE_LEVELS; do
  for ((r = 0; r < ROUNDS; r++)); do
    if ((r % 2 == 0)); then
      z=$(zaro_round "$levels") m=$(rm_round "$levels")
    else
      m=$(rm_round "$levels") z=$(zaro_round "$levels")
    fi
    echo "$levels $z $m $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results" |
      awk '{printf "  %6d levels round %d: empty delete %.3f s, deep delete %.3f s %d KiB, rm -rf %.3f s %d KiB, load %s\n", $1, '"$r"' + 1, $2, $3, $4, $5, $6, $7}'
  done
done
echo "== medians of $ROUNDS rounds"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(int(f[0]), []).append([float(x) for x in f[1:]])
print("%-8s %12s %12s %12s %12s %10s %12s %10s %s" % ("levels", "delete", "empty del.", "removal", "rm -rf", "x rm", "delete KiB", "rm KiB", "load"))
for levels, rs in rows.items():
    med = lambda i: statistics.median(r[i] for r in rs)
    empty, whole, kib, rm, rmkib = med(0), med(1), med(2), med(3), med(4)
    removal = statistics.median(r[1] - r[0] for r in rs)
    loads = [r[5] for r in rs]
    print("%-8d %10.3f s %10.3f s %10.3f s %10.3f s %9.2fx %12.0f %10.0f %.1f-%.1f" % (
        levels, whole, empty, removal, rm, removal / rm if rm > 0 else float("nan"), kib, rmkib, min(loads), max(loads)))
PY
INNER
exec "$src/tests/sandbox/run" --systemd --zaro "$zaro" -- \
  env ROUNDS="${ROUNDS:-5}" DEEPTREE_LEVELS="${DEEPTREE_LEVELS:-3000 10000 30000 60000}" bash -c "$inner" inner
