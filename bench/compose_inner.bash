#!/usr/bin/env bash
# The inside of bench/compose.sh: stack sizes as arguments.
set -euo pipefail
U=/etc/systemd/system
W=/run/bench-compose
mkdir -p "$W/stack" "$W/floor"

# Stops and removes whatever either side left; not timed.
cat >"$W/teardown.sh" <<SH
systemctl stop 'zaro-compose-bench*' >/dev/null 2>&1 || true
rm -f $U/zaro-compose-bench*
systemctl daemon-reload
systemctl reset-failed >/dev/null 2>&1 || true
SH
cat >"$W/floor.sh" <<SH
cp $W/floor/* $U/
systemctl daemon-reload
systemctl start \$(cat $W/floor.units)
SH

for n in "$@"; do
  {
    echo "name: bench"
    echo "services:"
    for i in $(seq 1 "$n"); do
      printf '  s%d:\n    unit:\n      exec: /bin/sleep 100000\n' "$i"
    done
  } >"$W/stack/zaro-compose.yaml"
  bash "$W/teardown.sh"
  # One run to capture the units the floor script writes, and to count reloads.
  cursor=$(journalctl --show-cursor -n 0 -o cat 2>/dev/null | sed -n 's/^-- cursor: //p')
  (cd "$W/stack" && zaro compose up --no-color >/dev/null)
  reloads=$(journalctl --after-cursor "$cursor" -o cat _PID=1 | grep -c '^Reloading' || true)
  active=$(systemctl list-units --no-legend --state=active 'zaro-compose-bench-*' | wc -l)
  rm -f "$W/floor/"*
  cp "$U"/zaro-compose-bench* "$W/floor/"
  (cd "$W/floor" && ls) | tr '\n' ' ' >"$W/floor.units"
  out=$W/bench-$n.json
  hyperfine -N --runs "${RUNS:-5}" --prepare "bash $W/teardown.sh" --export-json "$out" \
    -n "zaro compose up" "bash -c 'cd $W/stack && zaro compose up --no-color'" \
    -n "floor script" "bash $W/floor.sh" >/dev/null 2>&1
  bash "$W/teardown.sh"
  python3 - "$out" "$n" "$reloads" "$active" <<'PY'
import json, sys
n, reloads, active = int(sys.argv[2]), sys.argv[3], sys.argv[4]
r = {x["command"]: sorted(x["times"])[len(x["times"]) // 2] for x in json.load(open(sys.argv[1]))["results"]}
z, f = r["zaro compose up"], r["floor script"]
print(f"N={n}: zaro compose up {z*1e3:.0f} ms ({z/n*1e3:.2f} ms/service), floor {f*1e3:.0f} ms "
      f"({f/n*1e3:.2f} ms/service), ratio {z/f:.2f}x; reloads per up: {reloads}; units active: {active}")
PY
done
