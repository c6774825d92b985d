#!/usr/bin/env bash
# The inside of bench/compose.sh: stack sizes as arguments.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
U=/etc/systemd/system
W=/run/bench-compose
mkdir -p "$W/stack" "$W/units"

# Stops and removes whatever either side left; not timed.
cat >"$W/teardown.sh" <<SH
systemctl stop 'zaro-compose-bench*' >/dev/null 2>&1 || true
rm -f $U/zaro-compose-bench*
systemctl daemon-reload
systemctl reset-failed >/dev/null 2>&1 || true
SH
# Puts back the unit files compose up wrote, as a user keeps them installed; not timed.
cat >"$W/install.sh" <<SH
bash $W/teardown.sh
cp $W/units/* $U/
systemctl daemon-reload
SH
# Every side ends when all members are active: systemctl start of the target
# returns once the target is, and its members may still be starting.
cat >"$W/wait-active.sh" <<'SH'
until [ "$(systemctl is-active -- $(cat /run/bench-compose/members) | sort -u)" = active ]; do :; done
SH

# stack N: the stack file of N native services, its units captured from one
# compose up (also counting systemd's reloads and the members left active).
stack() {
  local n=$1
  {
    echo "name: bench"
    echo "services:"
    for i in $(seq 1 "$n"); do
      printf '  s%d:\n    unit:\n      exec: /bin/sleep 100000\n' "$i"
    done
  } >"$W/stack/zaro-compose.yaml"
  printf 'zaro-compose-bench-s%d.service ' $(seq 1 "$n") >"$W/members"
  bash "$W/teardown.sh"
  local cursor
  cursor=$(journalctl --show-cursor -n 0 -o cat 2>/dev/null | sed -n 's/^-- cursor: //p')
  (cd "$W/stack" && zaro compose up --no-color >/dev/null)
  bash "$W/wait-active.sh"
  reloads=$(journalctl --after-cursor "$cursor" -o cat _PID=1 | grep -c '^Reloading' || true)
  active=$(systemctl list-units --no-legend --state=active 'zaro-compose-bench-*' | wc -l)
  rm -f "$W/units/"*
  cp "$U"/zaro-compose-bench* "$W/units/"
  bash "$W/teardown.sh"
}

# Three services: compose up against what a user types for three installed
# units, three systemctl start runs (and the same with installing the files
# and a daemon-reload timed too, the work compose up does). Rounds take turns.
stack 3
read -r -a members <"$W/members" || true  # one line without its end
starts=$(printf 'systemctl start %s && ' "${members[@]}")
echo "three services (reloads per up: $reloads; members active after up: $active)"
"$bench/interleave.py" "${ROUNDS:-8}" "$W/three.json" -- -N --runs 3 \
  --prepare "bash $W/install.sh" -n "three systemctl start" "bash -c '${starts}bash $W/wait-active.sh'" \
  --prepare "bash $W/teardown.sh" -n "zaro compose up" "bash -c 'cd $W/stack && zaro compose up --no-color >/dev/null && bash $W/wait-active.sh'" \
  --prepare "bash $W/teardown.sh" -n "cp, daemon-reload, three starts" "bash -c 'cp $W/units/* $U/ && systemctl daemon-reload && ${starts}bash $W/wait-active.sh'"
bash "$W/teardown.sh"

# Larger stacks against the floor: the same unit files copied, one
# daemon-reload and one systemctl start of all of them.
for n in "$@"; do
  stack "$n"
  echo "N=$n (reloads per up: $reloads; members active after up: $active)"
  "$bench/interleave.py" "${RUNS:-5}" "$W/bench-$n.json" -- -N --runs 1 \
    --prepare "bash $W/teardown.sh" -n "floor script" "bash -c 'cp $W/units/* $U/ && systemctl daemon-reload && systemctl start \$(cat $W/members) && bash $W/wait-active.sh'" \
    --prepare "bash $W/teardown.sh" -n "zaro compose up" "bash -c 'cd $W/stack && zaro compose up --no-color >/dev/null && bash $W/wait-active.sh'"
  bash "$W/teardown.sh"
done
