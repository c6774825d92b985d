#!/usr/bin/env bash
# The process views and exec against the tools a user would run instead, inside a booted
# sandbox, every comparison in alternating rounds (bench/interleave.py):
#   - `zaro ps` against `systemctl list-units`, with 20 running service units and then N,
#     and what each costs systemd itself (its CPU per run);
#   - `zaro logs <unit> --tail 50` (and a 30,000-entry dump) against journalctl with the same
#     arguments;
#   - `zaro exec web -- true` against nsenter into the same BusyBox container;
#   - `ps svc` and `top svc` over N running units against the floor a user would script (one
#     systemctl list-units plus one cat of the units' cgroup files).
# Usage: bench/procview.sh [N...]   (default: 200 1000; 0 for the fixed comparisons alone)
# ROUNDS (default 8) rounds of 3 runs each. Pinned: run it under taskset (every process of
# the sandbox inherits the CPU set), e.g. `taskset -c 2,3 bench/procview.sh 0`.
# ZARO_BASE (a program beneath the checkout, e.g. a build of main) takes its turns in the
# ps rounds too, so the two programs are compared in the same rounds.
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
if [ $# -eq 0 ]; then sizes=(200 1000); else sizes=("$@"); fi
[ "${sizes[*]}" = 0 ] && sizes=()

base=${ZARO_BASE:+$(readlink -f "$ZARO_BASE")}
# The inner script is an argument: stdin is /dev/null (load.bash), and a
# command of it could otherwise read the rest of the script as its input.
IFS= read -r -d '' inner <<'INNER' || true
set -euo pipefail
bench=$1
shift
# ps beside systemctl list-units (and beside the base program when there is one).
ps_args=("systemctl list-units" "systemctl list-units --no-pager" "zaro ps" "zaro ps")
[ -z "$ZARO_BASE" ] || ps_args+=("base ps" "$ZARO_BASE ps")
source "$bench/../tests/cli/helpers.bash" 2>/dev/null || true  # its bats loads fail outside bats
rounds=${ROUNDS:-8}
echo "CPUs: $(nproc) ($(taskset -pc $$ | sed 's/.*: //'))"
median() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; [print(x["command"], sorted(x["times"])[len(x["times"])//2]) for x in r]' "$1"; }
# side_by_side TITLE NAME CMD NAME CMD ...: the commands in alternating rounds, each against the first.
side_by_side() {
  local title=$1 out
  shift
  out=$(mktemp)
  local args=()
  while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
  echo "$title"
  "$bench/interleave.py" "$rounds" "$out" -- -N --warmup 1 --runs 3 "${args[@]}"
  rm -f "$out"
}
# systemd's own CPU per run (PID 1's run time): what answering each command costs it.
systemd_cpu() {
  echo "systemd's CPU per run"
  local c c0 c1 k
  for c in "$@"; do
    $c >/dev/null 2>&1
    c0=$(cut -d' ' -f1 /proc/1/schedstat)
    for ((k = 0; k < 20; k++)); do $c >/dev/null 2>&1; done
    c1=$(cut -d' ' -f1 /proc/1/schedstat)
    printf '  %-34s %7.2f ms\n' "$c" "$(echo "($c1 - $c0) / 20 / 1000000" | bc -l)"
  done
}
# ps beside list-units, and `ps vm` (here the unit listing alone, no question per unit).
ps_cpu=("systemctl list-units --no-pager" "zaro ps" "zaro ps vm")
[ -z "$ZARO_BASE" ] || ps_cpu+=("$ZARO_BASE ps")
started=0
start_units() {
  for ((i = started; i < $1; i++)); do
    systemd-run --quiet --unit="zaro-compose-bench-$i.service" sleep infinity
  done
  started=$1
}

start_units 20
side_by_side "ps, 20 running service units" "${ps_args[@]}"
systemd_cpu "${ps_cpu[@]}"

# logs: a unit of 30,000 entries (the sandbox's runtime journal keeps about 35,000 lines), tailed and dumped whole.
systemd-run --quiet -p LogRateLimitIntervalSec=0 --unit=zaro-compose-logbench.service bash -c 'for ((i=0;i<30000;i++)); do echo "line $i"; done; sleep infinity'
until journalctl -u zaro-compose-logbench.service --no-pager -o cat -n 1 | grep -qx 'line 29999'; do sleep 1; done
side_by_side "logs" \
  "journalctl -n 50" "journalctl --no-pager -u zaro-compose-logbench.service -n 50" \
  "zaro logs --tail 50" "zaro logs zaro-compose-logbench --tail 50" \
  "journalctl -n 30000" "journalctl --no-pager -u zaro-compose-logbench.service -n 30000" \
  "zaro logs --tail 30000" "zaro logs zaro-compose-logbench --tail 30000"

# exec: a BusyBox container under the real systemd-nspawn unit.
source "$bench/busybox_web.bash"
start_busybox_web
side_by_side "exec" \
  "nsenter -a" "nsenter -t $leader -a true" \
  "nsenter -m -u -i -n -p" "nsenter -t $leader -m -u -i -n -p -- true" \
  "zaro exec" "zaro exec web -- true"

for n in "$@"; do
  start_units "$n"
  side_by_side "ps, $n running service units" "${ps_args[@]}"
  systemd_cpu "${ps_cpu[@]}"
  floor='systemctl list-units --type=service --no-legend --no-pager --plain "zaro-compose-*" >/dev/null; cat /sys/fs/cgroup/system.slice/zaro-compose-bench-*.service/{cgroup.procs,cpu.stat} >/dev/null'
  out=$(mktemp)
  hyperfine -N --warmup 2 --runs 10 --export-json "$out" \
    -n floor "bash -c '$floor'" -n ps "zaro ps svc" -n top "zaro top svc" >/dev/null
  echo "N=$n against the floor"
  median "$out" | python3 -c '
import sys
r = dict((l.rsplit(" ", 1)[0], float(l.rsplit(" ", 1)[1])) for l in sys.stdin)
f = r["floor"]
for k in ("ps", "top"):
    print(f"  {k:4} {r[k]*1e3:8.1f} ms  {r[k]/f:.2f}x floor ({f*1e3:.1f} ms)")'
  rm -f "$out"
done
INNER
exec "$src/tests/sandbox/run" --systemd --zaro "$zaro" -- env ZARO_BASE="$base" ROUNDS="${ROUNDS:-8}" \
  bash -c "$inner" inner "$here" ${sizes[@]+"${sizes[@]}"}
