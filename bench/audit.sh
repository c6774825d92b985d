#!/usr/bin/env bash
# audit search over a log of SEARCH_LINES entries (default 1,000,000; a third
# of them "deploy") beside grep, the commands taking turns (bench/interleave.py,
# SEARCH_ROUNDS rounds, medians), output into a pipe, as run and pinned to one
# core: a selective filter beside `grep -c` (goal at most 1.0x) and 333,333
# printed rows beside `grep` printing the same lines (goal at most 1.2x).
# Then audit verify over a log of LINES signed entries (default 1,000,000)
# beside sha256sum of the same file: wall and CPU time (best of RUNS) and peak
# memory; then the peak memory of `audit tail -n 5`, `audit stats`, `audit
# export` and `audit search --limit 0` (every entry matching) over the same
# log (goal: under 64 MiB whatever the log's size; LINES=2600000 makes 1 GiB).
# The search part ends with the peak memory of the printing search at its
# log and at that log's first 1,000 lines. AUDIT_BENCH=search runs the first
# part alone.
# The logs live in a directory of the checkout's build tree (a real disk),
# linked into the sandbox's /var/log/zaro.
# Usage: ZARO_BIN=build-bench/zaro bench/audit.sh  (LINES=1000000 RUNS=3 SEARCH_ROUNDS=6)
set -euo pipefail
exec </dev/null  # a bench reads no input (see bench/load.bash)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
data=${AUDIT_BENCH_DIR:-$src/build-bench/audit-bench}
lines=${LINES:-1000000}
search_lines=${SEARCH_LINES:-1000000}
mode=${AUDIT_BENCH:-all}
# make_log FILE LINES ACTIONS: signed entries whose action cycles through ACTIONS.
make_log() {
  [[ -f $1 && $(wc -l <"$1") -eq $2 ]] && return
  python3 - "$@" <<'PY'
import hashlib, hmac, json, sys
out, n, actions = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
key = b"bench-key"
with open(out, "w") as f:
    for i in range(n):
        e = {"timestamp": "2026-01-02T03:04:%02dZ" % (i % 60), "id": "evt-%08d" % i, "user": "user%d" % (i % 50),
             "uid": 1000 + i % 50, "source": "cli", "action": actions[i % len(actions)], "resource": "web-%d" % (i % 300),
             "command": "zaro container create web-%d --image debian:12" % (i % 300), "args": ["--image", "debian:12"],
             "result": "success" if i % 7 else "failure", "hostname": "node1", "session_id": "s-%d" % (i // 100),
             "duration": "12.5ms"}
        t = "%s|%s|%s|%d|%s|%s|%s|%s|%s" % tuple(e.get(k, "") for k in
            ("timestamp", "id", "user", "uid", "source", "action", "resource", "command", "result"))
        e["signature"] = hmac.new(key, t.encode(), hashlib.sha256).hexdigest()
        f.write(json.dumps(e, separators=(",", ":")) + "\n")
PY
}
if [[ ${1:-} != --inner ]]; then
  mkdir -p "$data"
  printf 'bench-key' >"$data/key"
  make_log "$data/search.log" "$search_lines" container.create,container.delete,deploy
  [[ $mode == search ]] || make_log "$data/audit.log" "$lines" container.create
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- \
    env AUDIT_BENCH_DIR="$data" AUDIT_BENCH="$mode" bash "$here/audit.sh" --inner
fi

ln -sf "$data/search.log" /var/log/zaro/audit.log
cat "$data/search.log" >/dev/null
echo "search log: $(wc -l <"$data/search.log") lines, $(($(stat -Lc %s "$data/search.log") >> 20)) MiB"
rounds=${SEARCH_ROUNDS:-6}
log=/var/log/zaro/audit.log
count=$(grep -c '"resource":"web-7"' "$log")
rows=$(grep -c '"action":"deploy"' "$log")
[[ $(zaro --no-color audit search --resource web-7 --limit 0 | tail -1) == "  $count entries shown (limit: 0)" ]]
[[ $(zaro --no-color audit search --action deploy --limit 0 | tail -1) == "  $rows entries shown (limit: 0)" ]]
# Pinned, only the command measured is held to one core: hyperfine, which
# reads the output pipe, runs elsewhere, so the side that writes more is not
# also charged for its reader.
for pin in "" "taskset -c 1"; do
  echo "audit search, ${pin:-not pinned}: $count matches beside grep -c, then $rows rows beside grep; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$here/interleave.py" "$rounds" /dev/null -- -N --output=pipe --warmup 2 --runs 10 \
    "${pin:+$pin }grep -c '\"resource\":\"web-7\"' $log" "${pin:+$pin }zaro audit search --resource web-7 --limit 0"
  "$here/interleave.py" "$rounds" /dev/null -- -N --output=pipe --warmup 2 --runs 10 \
    "${pin:+$pin }grep '\"action\":\"deploy\"' $log" "${pin:+$pin }zaro audit search --action deploy --limit 0"
done
# Peak memory of the printing search: flat in its rows, so the same at this
# log and at its first 1,000 lines.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
big=$(peak zaro audit search --action deploy --limit 0)
head -n 1000 "$data/search.log" >/run/audit-small.log
ln -sf /run/audit-small.log /var/log/zaro/audit.log
small=$(peak zaro audit search --action deploy --limit 0)
ln -sf "$data/search.log" /var/log/zaro/audit.log
rm -f /run/audit-small.log
echo "audit search --action deploy --limit 0 peak: $rows rows $((big >> 10)).$(((big & 1023) * 10 >> 10)) MiB, 333 rows $((small >> 10)).$(((small & 1023) * 10 >> 10)) MiB"
[[ $mode == search ]] && exit 0

runs=${RUNS:-3}
ln -sf "$data/audit.log" /var/log/zaro/audit.log
echo "log: $(wc -l <"$data/audit.log") lines, $(($(stat -Lc %s "$data/audit.log") >> 20)) MiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$data/audit.log" >/dev/null  # page cache warm for both
best() { # NAME VAR CMD...: best wall, its CPU and peak memory over $runs runs, kept in VAR_w, VAR_c and VAR_m
  local name=$1 var=$2 i line w=999999 c m
  shift 2
  for ((i = 0; i < runs; i++)); do
    line=$(/usr/bin/time -f '%e %U %S %M' "$@" 2>&1 >/dev/null | tail -1)
    read -r e u s k <<<"$line"
    if awk -v e="$e" -v w="$w" 'BEGIN{exit !(e < w)}'; then w=$e c=$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}') m=$k; fi
  done
  printf '%-14s wall %6.2f s  cpu %6.2f s  peak %6d KiB\n' "$name" "$w" "$c" "$m"
  eval "${var}_w=$w ${var}_c=$c ${var}_m=$m"
}
best "audit verify" verify zaro audit verify --key "$data/key"
best "sha256sum" sum sha256sum /var/log/zaro/audit.log
awk -v a="$verify_w" -v b="$sum_w" -v c="$verify_c" -v d="$sum_c" \
  'BEGIN{printf "ratio: wall %.2fx, cpu %.2fx sha256sum (goal within 3x)\n", a/b, c/d}'
best "audit tail -n 5" tail zaro audit tail -n 5
best "audit stats" stats zaro audit stats
# Every entry matches: the report and the table are as large as the log.
best "audit export" export zaro audit export -O /run/audit-export.json
rm -f /run/audit-export.json
best "audit search" search zaro --no-color audit search --limit 0
for v in tail stats export search; do
  m=${v}_m
  awk -v m="${!m}" -v v="audit $v" 'BEGIN{printf "%s peak %.1f MiB (goal under 64 MiB): %s\n", v, m/1024, m < 65536 ? "met" : "NOT met"}'
done
