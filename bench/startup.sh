#!/usr/bin/env bash
# Start-up cost of the program beside the cheapest possible program and a
# systemd tool of the same kind. Ratios of medians from one hyperfine run.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 50 --runs 500 --export-json "$out" \
  -n true /bin/true \
  -n "zaro --version" "$zaro --version" \
  -n "zaro --help" "$zaro --help" \
  -n "systemctl --version" "systemctl --version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: sorted(x["times"])[len(x["times"]) // 2] for x in json.load(open(sys.argv[1]))["results"]}
t, s = r["true"], r["systemctl --version"]
for name in ("zaro --version", "zaro --help"):
    print(f"{name:16} median {r[name]*1e3:.3f} ms  {r[name]/t:.2f}x /bin/true  {r[name]/s:.2f}x systemctl --version")
print(f"{'/bin/true':16} median {t*1e3:.3f} ms")
print(f"{'systemctl':16} median {s*1e3:.3f} ms")
PY
