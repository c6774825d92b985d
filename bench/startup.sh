#!/usr/bin/env bash
# Start-up cost of the program, inside a systemd sandbox as on a managed host:
# `zaro --version` and `zaro --help` (the whole command tree built) beside the
# cheapest possible program (/bin/true) and a systemd tool of the same kind
# (`systemctl --version`); `zaro container list` (no containers) beside the
# `machinectl list` it replaces, and the `get containers` shortcut beside it;
# `zaro exec web -- true` into a running BusyBox container beside
# `nsenter -t <leader> -a true` into the same one. Commands take turns
# (bench/interleave.py, STARTUP_ROUNDS rounds, default 20); medians and ratios
# with the load.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- \
  env ROUNDS="${STARTUP_ROUNDS:-20}" bash -s "$here" <<'INNER'
set -euo pipefail
bench=$1
source "$bench/../tests/cli/helpers.bash" 2>/dev/null || true  # its bats loads fail outside bats
source "$bench/load.bash" >/dev/null
out=$(mktemp)
"$bench/interleave.py" "$ROUNDS" "$out" -- -N --warmup 5 --runs 25 \
  -n true /bin/true \
  -n "zaro --version" "zaro --version" \
  -n "zaro --help" "zaro --help" \
  -n "systemctl --version" "systemctl --version"
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
t, s = r["true"], r["systemctl --version"]
for name in ("zaro --version", "zaro --help"):
    print(f"{name:16} median {r[name]*1e3:.3f} ms  {r[name]/t:.2f}x /bin/true  {r[name]/s:.2f}x systemctl --version")
PY
bench_load "before container list"
"$bench/interleave.py" "$ROUNDS" "$out" -- -N --warmup 3 --runs 10 \
  -n "machinectl list" "machinectl list --no-pager --no-legend" \
  -n "zaro container list" "zaro container list" \
  -n "zaro get containers" "zaro get containers"

# exec: a BusyBox container under the real systemd-nspawn unit.
bench_load "before exec"
source "$bench/busybox_web.bash"
start_busybox_web
"$bench/interleave.py" "$ROUNDS" "$out" -- -N --warmup 3 --runs 5 \
  -n "nsenter -a true" "nsenter -t $leader -a true" \
  -n "zaro exec web -- true" "zaro exec web -- true"
rm -f "$out"
INNER
