#!/usr/bin/env bash
# The store beside the tools a user would reach for instead, on one tree:
# ingest (cold and warm page cache) against sha256sum, git hash-object -w,
# restic backup and cp -a; an unchanged re-ingest; Assemble against cp -al;
# cas verify against find | xargs sha256sum. `cas build` and `cas verify` run
# inside the sandbox (their store path is fixed); BuildFromDir and Assemble
# run through bench/cas_tool on a store on disk.
# Usage: bench/cas.sh [small|big|all]  (default all: 10,000 files / 300 MB, then 3 x 1 GB)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
tool=${CAS_TOOL:-$(dirname "$zaro")/bench/cas_tool}
work=${CAS_BENCH_DIR:-/var/tmp/zaro-cas-bench}
runs=${CAS_BENCH_RUNS:-3}
command -v restic >/dev/null || { echo "restic missing: apt-get install restic" >&2; exit 1; }
[[ -x $tool ]] || { echo "build bench/cas_tool first (make bench)" >&2; exit 1; }

drop='sync; echo 3 >/proc/sys/vm/drop_caches'
if ! bash -c "$drop" 2>/dev/null; then drop=true; echo "note: cannot drop caches; cold runs are warm" >&2; fi

make_tree() { # DIR small|big
  local d=$1 i
  rm -rf "$d"; mkdir -p "$d"
  if [[ $2 == small ]]; then
    # 10,000 files in 100 directories, 30 KB on average (300 MB), 5% repeated.
    python3 - "$d" <<'PY'
import os, random, sys
random.seed(1)
root = sys.argv[1]
blobs = []
for i in range(10000):
    sub = os.path.join(root, f"d{i % 100:03d}")
    os.makedirs(sub, exist_ok=True)
    if blobs and i % 20 == 0:
        data = random.choice(blobs)
    else:
        data = os.urandom(random.randint(1, 60000))
        if len(blobs) < 50: blobs.append(data)
    open(os.path.join(sub, f"f{i:05d}"), "wb").write(data)
PY
  else
    for i in 1 2 3; do head -c 1G /dev/urandom >"$d/big$i"; done
  fi
}

report() { # JSON from hyperfine -> "name median ratio-to-first"
  python3 - "$1" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = res[0]["median"]
for r in res:
    print(f"  {r['command']:34} {r['median']:8.3f} s   {r['median']/base:5.2f}x {res[0]['command']}")
PY
}

bench_tree() { # KIND
  local kind=$1 tree=$work/tree-$1 out=$work/out.json
  echo "== tree: $kind"
  make_tree "$tree" "$kind"
  local store=$work/store git=$work/git repo=$work/restic copy=$work/copy
  export RESTIC_PASSWORD=bench
  hyperfine -N --runs "$runs" --export-json "$out" \
    --prepare "bash -c 'rm -rf $store $git $repo $copy; git init -q $git; restic init -q -r $repo; $drop'" \
    -n "sha256sum (cold)" "bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'" \
    -n "BuildFromDir (cold)" "$tool build $store $tree" \
    -n "git hash-object -w (cold)" "bash -c 'cd $tree && find . -type f | git --git-dir=$git/.git hash-object -w --stdin-paths >/dev/null'" \
    -n "restic backup (cold)" "restic -q -r $repo backup $tree" \
    -n "cp -a (cold)" "cp -a $tree $copy" >/dev/null
  report "$out"
  # zaro cas build runs in the sandbox; its store is the sandbox's tmpfs.
  hyperfine -N --runs "$runs" --export-json "$out" \
    --prepare "bash -c '$drop'" \
    -n "sha256sum (cold)" "bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'" \
    -n "zaro cas build (cold, sandbox)" "$src/tests/sandbox/run --zaro $zaro -- zaro -q cas build $tree" >/dev/null
  report "$out"
  # Warm and unchanged: the second ingest only reads.
  rm -rf "$store"; "$tool" build "$store" "$tree" >/dev/null
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out" \
    -n "sha256sum (warm)" "bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'" \
    -n "BuildFromDir unchanged (warm)" "$tool build $store $tree" >/dev/null
  report "$out"
  if command -v strace >/dev/null; then
    local objs_before objs_after
    objs_before=$(ls "$store/objects" | wc -l)
    echo "  unchanged re-ingest, syscalls (count name): $(strace -f -c -e trace=openat,write,rename,link "$tool" build "$store" "$tree" 2>&1 >/dev/null |
      awk '$NF ~ /^(openat|write|rename|link)$/{printf "%s %s  ", $4, $NF}')"
    objs_after=$(ls "$store/objects" | wc -l)
    echo "  objects before/after: $objs_before/$objs_after"
  fi
  hyperfine -N --runs "$runs" --export-json "$out" \
    --prepare "rm -rf $work/asm $work/cpal" \
    -n "cp -al" "cp -al $tree $work/cpal" \
    -n "Assemble" "$tool assemble $store $work/asm" >/dev/null
  report "$out"
  # cas verify against hashing the same objects with find | xargs sha256sum, in one sandbox.
  "$src/tests/sandbox/run" --zaro "$zaro" -- bash -c "zaro -q cas build $tree >/dev/null &&
    hyperfine -N --warmup 1 --runs $runs --export-json $out \
      -n 'find | xargs sha256sum' \"bash -c 'find /var/lib/zaro/cas/objects -type f -print0 | xargs -0 sha256sum >/dev/null'\" \
      -n 'zaro cas verify' 'zaro -q cas verify' >/dev/null"
  report "$out"
  rm -rf "$store" "$git" "$repo" "$copy" "$work/asm" "$work/cpal"
}

mkdir -p "$work"
case ${1:-all} in
  small) bench_tree small ;;
  big) bench_tree big ;;
  *) bench_tree small; bench_tree big ;;
esac
rm -rf "$work"
