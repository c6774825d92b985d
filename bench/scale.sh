#!/usr/bin/env bash
# How `cas build` and Assemble grow with the number of files: trees of 10,000,
# 100,000 and 300,000 small files (100 B - 2 KB, in 100 directories), each
# beside sha256sum and cp -al over the same tree, and encodeManifest alone.
# Caches are warm: this measures how the work grows, not the disk (bench/cas.sh
# has the cold runs). `cas build` writes to a store on the disk (see
# sandbox_store.bash) and starts from an empty store each run.
# Usage: bench/scale.sh [COUNTS]   (default "10000 100000 300000")
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
tool=${CAS_TOOL:-$(dirname "$zaro")/bench/cas_tool}
# On the disk, and visible in the sandbox (the repo's file system is shared).
work=${CAS_SCALE_DIR:-$(dirname "$zaro")/cas-scale}
runs=${CAS_BENCH_RUNS:-2}
counts=${1:-10000 100000 300000}
[[ -x $tool ]] || { echo "build bench/cas_tool first (make bench)" >&2; exit 1; }
source "$here/sandbox_store.bash"

make_tree() { # DIR COUNT
  rm -rf "$1"; mkdir -p "$1"
  python3 - "$1" "$2" <<'PY'
import os, random, sys
random.seed(2)
root, n = sys.argv[1], int(sys.argv[2])
for d in range(100):
    os.makedirs(os.path.join(root, f"d{d:03d}"), exist_ok=True)
for i in range(n):
    with open(os.path.join(root, f"d{i % 100:03d}", f"f{i:07d}"), "wb") as f:
        f.write(os.urandom(random.randint(100, 2000)))
PY
}

report() { # hyperfine JSON -> "name median ratio-to-first"
  python3 - "$1" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = res[0]["median"]
for r in res:
    print(f"  {r['command']:36} {r['median']:8.3f} s   {r['median']/base:5.2f}x {res[0]['command']}")
PY
}

mkdir -p "$work"
tree=$work/tree store=$work/store asm=$work/asm cpal=$work/cpal
store_sandbox_start "$store"
trap 'store_sandbox_stop; rm -rf "$work"' EXIT
for n in $counts; do
  echo "== $n files ($(uptime | sed 's/.*load/load/'))"
  make_tree "$tree" "$n"
  "$tool" encode "$n" -
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/out.json" --prepare "bash -c 'rm -rf $store/*; sync'" \
    -n "sha256sum" "bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'" \
    -n "zaro cas build (store on disk)" "$in_store /usr/local/bin/zaro -q cas build $tree" >/dev/null
  report "$work/out.json"
  rm -rf "$store"/*; "$tool" build "$store" "$tree" >/dev/null
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/out.json" --prepare "rm -rf $asm $cpal" \
    -n "cp -al" "cp -al $tree $cpal" \
    -n "Assemble (load manifest + link)" "$tool assemble $store $asm" >/dev/null
  report "$work/out.json"
  rm -rf "$asm"; echo "  $("$tool" assemble "$store" "$asm")"
  rm -rf "$asm" "$cpal" "$store"/*
done
