#!/usr/bin/env bash
# How `cas build` and Assemble grow with the number of files: trees of 10,000,
# 100,000 and 300,000 small files (100 B - 2 KB, 100 directories), each beside
# sha256sum and cp -al over the same tree, and encodeManifest alone.
# `cas build` runs in the sandbox with its store bind-mounted from a directory
# on the disk (not the sandbox's tmpfs), after caches are dropped, as a user
# would run it; the sandbox's own start is measured too and shown apart.
# Usage: bench/scale.sh [COUNTS]   (default "10000 100000 300000")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
tool=${CAS_TOOL:-$(dirname "$zaro")/bench/cas_tool}
# On the disk and shared with the sandbox (the repo's file system is).
work=${CAS_SCALE_DIR:-$(dirname "$zaro")/cas-scale}
runs=${CAS_BENCH_RUNS:-2}
counts=${1:-10000 100000 300000}
[[ -x $tool ]] || { echo "build bench/cas_tool first (make bench)" >&2; exit 1; }

drop='sync; echo 3 >/proc/sys/vm/drop_caches'
if ! bash -c "$drop" 2>/dev/null; then drop=true; echo "note: cannot drop caches; cold runs are warm" >&2; fi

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
    print(f"  {r['command']:40} {r['median']:8.3f} s   {r['median']/base:5.2f}x {res[0]['command']}")
PY
}

mkdir -p "$work"
tree=$work/tree store=$work/store asm=$work/asm cpal=$work/cpal
sandbox="$src/tests/sandbox/run --zaro $zaro --"
incas="mkdir -p /var/lib/zaro/cas && mount --bind $store /var/lib/zaro/cas"
for n in $counts; do
  echo "== $n files"
  make_tree "$tree" "$n"
  "$tool" encode "$n" -
  sums="bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'"
  hyperfine -N --runs "$runs" --export-json "$work/out.json" \
    --prepare "bash -c 'rm -rf $store && mkdir -p $store && $drop'" \
    -n "sha256sum (cold)" "$sums" \
    -n "zaro cas build (cold, store on disk)" "$sandbox bash -c '$incas && zaro -q cas build $tree >/dev/null'" \
    -n "sandbox start alone" "$sandbox bash -c '$incas'" >/dev/null
  report "$work/out.json"
  rm -rf "$store"; "$tool" build "$store" "$tree" >/dev/null
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/out.json" --prepare "rm -rf $asm $cpal" \
    -n "cp -al" "cp -al $tree $cpal" \
    -n "Assemble (load manifest + link)" "$tool assemble $store $asm" >/dev/null
  report "$work/out.json"
  rm -rf "$asm"; echo "  $("$tool" assemble "$store" "$asm")"
  rm -rf "$asm" "$cpal" "$store"
done
rm -rf "$work"
