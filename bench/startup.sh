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
#
# The same program costs up to a tenth more or less from one copy of its file
# to another (where the page cache holds it), so /bin/true and zaro are each
# started from STARTUP_COPIES fresh copies (default 8) on the sandbox's tmpfs,
# and a median is taken over the runs of all copies.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# The inner script is an argument: stdin is /dev/null (load.bash), and a
# command of it could otherwise read the rest of the script as its input.
IFS= read -r -d '' inner <<'INNER' || true
set -euo pipefail
bench=$1
source "$bench/../tests/cli/helpers.bash" 2>/dev/null || true  # its bats loads fail outside bats
source "$bench/load.bash" >/dev/null
out=$(mktemp)
copies=$(mktemp -d /dev/shm/startup.XXXXXX)
starts=()
for i in $(seq "$COPIES"); do
  cp /bin/true "$copies/true$i"
  cp "$(command -v zaro)" "$copies/zaro$i"
  starts+=(-n "true #$i" "$copies/true$i" -n "zaro --version #$i" "$copies/zaro$i --version"
           -n "zaro --help #$i" "$copies/zaro$i --help")
done
"$bench/interleave.py" "$ROUNDS" "$out" -- -N --warmup 5 --runs $((25 / COPIES + 1)) \
  "${starts[@]}" -n "systemctl --version" "systemctl --version"
rm -r "$copies"
python3 - "$out" <<'PY'
import json, sys
runs = {}
for x in json.load(open(sys.argv[1]))["results"]:
    runs.setdefault(x["command"].split(" #")[0], []).extend(x["times"])
r = {name: sorted(times)[len(times) // 2] for name, times in runs.items()}
t, s = r["true"], r["systemctl --version"]
print(f"over all copies: true median {t*1e3:.3f} ms ({len(runs['true'])} runs)")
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
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- \
  env ROUNDS="${STARTUP_ROUNDS:-20}" COPIES="${STARTUP_COPIES:-8}" bash -c "$inner" inner "$here"
