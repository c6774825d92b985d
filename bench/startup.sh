#!/usr/bin/env bash
# Start-up cost of the program beside the cheapest possible program and a
# systemd tool of the same kind, with the whole command tree built; then
# `zaro container list` (no containers) beside the `machinectl list` it replaces,
# and the `get containers` shortcut beside it, inside a systemd sandbox. Commands
# take turns (bench/interleave.py); medians and ratios with the load.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/interleave.py" "${STARTUP_ROUNDS:-20}" "$out" -- -N --warmup 5 --runs 25 \
  -n true /bin/true \
  -n "zaro --version" "$zaro --version" \
  -n "zaro --help" "$zaro --help" \
  -n "systemctl --version" "systemctl --version"
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
t, s = r["true"], r["systemctl --version"]
for name in ("zaro --version", "zaro --help"):
    print(f"{name:16} median {r[name]*1e3:.3f} ms  {r[name]/t:.2f}x /bin/true  {r[name]/s:.2f}x systemctl --version")
PY
bench_load "before container list"
"$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- \
  "$here/interleave.py" "${STARTUP_ROUNDS:-20}" /dev/null -- -N --warmup 3 --runs 10 \
  -n "machinectl list" "machinectl list --no-pager --no-legend" \
  -n "zaro container list" "zaro container list" \
  -n "zaro get containers" "zaro get containers"
