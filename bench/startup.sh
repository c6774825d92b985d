#!/usr/bin/env bash
# Start-up cost of the program beside the cheapest possible program and a
# systemd tool of the same kind, with the whole command tree built; and the
# `get containers` shortcut beside the command it stands for. Ratios of
# medians from one hyperfine run each.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
out=$(mktemp)
list=$(mktemp)
trap 'rm -f "$out" "$list"' EXIT
hyperfine -N --warmup 50 --runs 500 --export-json "$out" \
  -n true /bin/true \
  -n "zaro --version" "$zaro --version" \
  -n "zaro --help" "$zaro --help" \
  -n "systemctl --version" "systemctl --version" >/dev/null
# The container listing asks the host's tools: fewer runs, taken in turns.
hyperfine -N --warmup 3 --runs 40 --export-json "$list" \
  -n "zaro get containers" "$zaro get containers" \
  -n "zaro container list" "$zaro container list" >/dev/null
python3 - "$out" "$list" "$zaro" <<'PY'
import json, subprocess, sys
r = {}
for path in sys.argv[1:3]:
    r.update({x["command"]: sorted(x["times"])[len(x["times"]) // 2] for x in json.load(open(path))["results"]})
t, s = r["true"], r["systemctl --version"]
for name in ("zaro --version", "zaro --help"):
    print(f"{name:20} median {r[name]*1e3:.3f} ms  {r[name]/t:.2f}x /bin/true  {r[name]/s:.2f}x systemctl --version")
print(f"{'/bin/true':20} median {t*1e3:.3f} ms")
print(f"{'systemctl':20} median {s*1e3:.3f} ms")
g, c = r["zaro get containers"], r["zaro container list"]
print(f"{'zaro get containers':20} median {g*1e3:.3f} ms  {g/c:.3f}x zaro container list ({c*1e3:.3f} ms)")
PY
bench_load end
