#!/usr/bin/env bash
# ps and top over N running units against the floor a user would script (one
# systemctl list-units plus one cat of the units' cgroup files), and logs
# against journalctl with the same arguments. Runs inside a booted sandbox.
# Usage: bench/procview.sh [N...]   (default: 200 1000; 0 for the logs part alone)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
if [ $# -eq 0 ]; then sizes=(200 1000); else sizes=("$@"); fi
[ "${sizes[*]}" = 0 ] && sizes=()

exec "$src/tests/sandbox/run" --systemd --zaro "$zaro" -- bash -s "$here" ${sizes[@]+"${sizes[@]}"} <<'INNER'
set -euo pipefail
bench=$1
shift
median() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; [print(x["command"], sorted(x["times"])[len(x["times"])//2]) for x in r]' "$1"; }
started=0
for n in "$@"; do
  for ((i = started; i < n; i++)); do
    systemd-run --quiet --unit="zaro-compose-bench-$i.service" sleep infinity
  done
  started=$n
  floor='systemctl list-units --type=service --no-legend --no-pager --plain "zaro-compose-*" >/dev/null; cat /sys/fs/cgroup/system.slice/zaro-compose-bench-*.service/{cgroup.procs,cpu.stat} >/dev/null'
  out=$(mktemp)
  hyperfine -N --warmup 2 --runs 10 --export-json "$out" \
    -n floor "bash -c '$floor'" -n ps "zaro ps svc" -n top "zaro top svc" >/dev/null
  echo "N=$n"
  median "$out" | python3 -c '
import sys
r = dict((l.rsplit(" ", 1)[0], float(l.rsplit(" ", 1)[1])) for l in sys.stdin)
f = r["floor"]
for k in ("ps", "top"):
    print(f"  {k:4} {r[k]*1e3:8.1f} ms  {r[k]/f:.2f}x floor ({f*1e3:.1f} ms)")'
  rm -f "$out"
done

# logs: a unit of 30,000 entries (the sandbox's runtime journal keeps about 35,000 lines), dumped whole and tailed.
systemd-run --quiet -p LogRateLimitIntervalSec=0 --unit=zaro-compose-logbench.service bash -c 'for ((i=0;i<30000;i++)); do echo "line $i"; done; sleep infinity'
until journalctl -u zaro-compose-logbench.service --no-pager -o cat -n 1 | grep -qx 'line 29999'; do sleep 1; done
out=$(mktemp)
# Taking turns (8 rounds of 3 runs each), so a change of load falls on both sides.
"$bench/interleave.py" "${LOGS_ROUNDS:-8}" "$out" -- -N --warmup 1 --runs 3 \
  -n journalctl-all "journalctl --no-pager -u zaro-compose-logbench.service -n 30000" \
  -n logs-all "zaro logs zaro-compose-logbench --tail 30000" \
  -n journalctl-50 "journalctl --no-pager -u zaro-compose-logbench.service -n 50" \
  -n logs-50 "zaro logs zaro-compose-logbench --tail 50" >/dev/null
median "$out" | python3 -c '
import sys
r = dict((l.rsplit(" ", 1)[0], float(l.rsplit(" ", 1)[1])) for l in sys.stdin)
for k, n in (("all", "logs 30k   "), ("50", "logs tail50")):
    z, j = r["logs-" + k], r["journalctl-" + k]
    print(f"{n} {z*1e3:.1f} ms  {z/j:.2f}x journalctl")'
INNER
