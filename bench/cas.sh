#!/usr/bin/env bash
# The store beside the tools a user would reach for instead, on one tree:
# ingest (cold and warm page cache) against sha256sum, git hash-object -w,
# restic backup and cp -a; `cas build` against `tar cf - | sha256sum` and
# restic through its command line, cold, in alternating rounds, on all cores
# and pinned, then with 1% of the files changed, and its system calls per new
# file; an unchanged re-ingest; Assemble with copies (as a workload's root
# filesystem and a restore get them) against cp -a and cp -r --reflink=auto,
# and with links (trees nothing writes) against cp -al; cas verify against
# find | xargs sha256sum. `cas build` and `cas verify` run inside the sandbox
# (their store path is fixed; `cas build` gets a store on the disk, see
# sandbox_store.bash); BuildFromDir and Assemble run through bench/cas_tool on
# a store on disk.
# Usage: bench/cas.sh [small|many|big|all] [PARTS]
#   (default all: 10,000 files / 300 MB, 50,000 files / 1 GiB, then 3 x 1 GB)
# PARTS: comma-separated among ingest,build,changed,syscalls,warm,assemble,verify
# (default all). CAS_BENCH_PIN: the cores of the pinned rounds (default 0-3).
# CAS_BENCH_BASELINE: another zaro program whose `cas build` takes its turn in
# the same rounds (an earlier build, for a before and after).
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=$(readlink -f "${ZARO_BIN:?set ZARO_BIN to the program}")
tool=${CAS_TOOL:-$(dirname "$zaro")/bench/cas_tool}
# The trees and the disk store lie where the sandbox sees the host's own
# files: it mounts fresh tmpfs on /tmp, /run and /usr/local/bin and lays
# overlays on tmpfs over /etc, /var, /root, /home, /opt and /srv, so a tree
# there is missing inside it and a store there would be kept in memory.
# Beside the build when that is such a place, else in the checkout's
# build-bench; CAS_BENCH_DIR and CAS_BENCH_DISK_STORE choose others.
seen_by_sandbox() { # PATH
  case $(realpath -m "$1")/ in
    /tmp/* | /run/* | /usr/local/bin/* | /etc/* | /var/* | /root/* | /home/* | /opt/* | /srv/*) return 1 ;;
  esac
}
default_dir=$(dirname "$zaro")
seen_by_sandbox "$default_dir" || default_dir=$src/build-bench
work=$(realpath -m "${CAS_BENCH_DIR:-$default_dir/cas-bench}")
disk=$(realpath -m "${CAS_BENCH_DISK_STORE:-$default_dir/cas-store}")
for d in "$work" "$disk" ${CAS_BENCH_BASELINE:+"$CAS_BENCH_BASELINE"}; do
  seen_by_sandbox "$d" || { echo "$d: the sandbox does not see it as it is on the host; set CAS_BENCH_DIR, CAS_BENCH_DISK_STORE (and CAS_BENCH_BASELINE) to paths on a disk elsewhere" >&2; exit 1; }
done
mkdir -p "$work"
echo "store and trees under $work ($(findmnt -n -o FSTYPE,SOURCE -T "$work" | tr -s ' '))"
runs=${CAS_BENCH_RUNS:-3}
parts=${2:-all}
wants() { [[ ,$parts, == *,all,* || ,$parts, == *,$1,* ]]; }
command -v restic >/dev/null || { echo "restic missing: apt-get install restic" >&2; exit 1; }
# Only ingest, warm and assemble run through the tool.
needs_tool() { wants ingest || wants warm || wants assemble; }
if needs_tool && [[ ! -x $tool ]]; then echo "build bench/cas_tool first (make bench)" >&2; exit 1; fi
source "$here/sandbox_store.bash"
trap store_sandbox_stop EXIT  # also when a step fails half-way
source "$here/tree.bash"

# A cold run reads a tree none of whose pages are cached: the tree's own
# pages are evicted (posix_fadvise DONTNEED on each of its files), never the
# whole machine's cache, which others on a shared host rely on.
evict="python3 $here/evict.py"

report() { # JSON from hyperfine -> "name median ratio-to-first CPU(user+system)"
  python3 - "$1" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = res[0]["median"]
for r in res:
    print(f"  {r['command']:34} {r['median']:8.3f} s   {r['median']/base:5.2f}x {res[0]['command']}"
          f"   cpu {r['user'] + r['system']:.3f} s")
PY
}

compare() { # HYPERFINE-OPTIONS... -- NAME COMMAND [NAME COMMAND]...: one table, ratios to the first
  local out=$work/out.json opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  local cmds=()
  while (($#)); do cmds+=(-n "$1" "$2"); shift 2; done
  hyperfine -N --runs "$runs" --export-json "$out" "${opts[@]}" "${cmds[@]}" >/dev/null
  report "$out"
}

bench_tree() { # KIND
  local kind=$1 tree=$work/tree-$1
  echo "== tree: $kind"
  make_tree "$tree" "$kind"
  local store=$work/store git=$work/git repo=$work/restic copy=$work/copy
  local sums="bash -c 'cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null'"
  export RESTIC_PASSWORD=bench
  if wants ingest; then
    compare --prepare "bash -c 'rm -rf $store $git $repo $copy; git init -q $git; restic init -q -r $repo; $evict $tree'" -- \
      "sha256sum (cold)" "$sums" \
      "BuildFromDir (cold)" "$tool build $store $tree" \
      "git hash-object -w (cold)" "bash -c 'cd $tree && find . -type f | git --git-dir=$git/.git hash-object -w --stdin-paths >/dev/null'" \
      "restic backup (cold)" "restic -q -r $repo backup $tree" \
      "cp -a (cold)" "cp -a $tree $copy"
  fi
  if wants build || wants changed || wants syscalls; then
    # zaro cas build against a store on the disk, in a sandbox that stays up
    # (its store path is fixed). Every command runs cold (the tree evicted
    # before each run); the commands take turns, round after round.
    local pin="taskset -c ${CAS_BENCH_PIN:-0-3}" build
    export RESTIC_CACHE_DIR=$work/restic-cache
    store_sandbox_start "$disk"
    build="$in_store /usr/local/bin/zaro -q cas build"
    local base=${CAS_BENCH_BASELINE:+$in_store $(readlink -f "$CAS_BENCH_BASELINE") -q cas build}
    if wants build; then
      for p in "" "$pin"; do
        echo "  full ingest, cold, ${p:-all cores}"
        python3 "$here/interleave.py" "$runs" "$work/out.json" -- -N --runs 1 \
          --prepare "bash -c '$evict $tree'" \
          --prepare "bash -c 'rm -rf $repo; restic init -q -r $repo; $evict $tree'" \
          --prepare "bash -c 'rm -rf $disk/*; $evict $tree'" \
          -n "tar cf - . | sha256sum" "$p bash -c 'cd $tree && tar cf - . | sha256sum >/dev/null'" \
          -n "restic backup" "$p restic -q -r $repo backup $tree" \
          -n "zaro cas build" "$p $build $tree" \
          ${base:+--prepare "bash -c 'rm -rf $disk/*; $evict $tree'" -n "baseline cas build" "$p $base $tree"}
      done
    fi
    if wants changed; then
      # 1% of the files rewritten before each run. restic and zaro each get a
      # copy of the tree, so each sees exactly that change since its last run.
      rm -rf "$repo" "$disk"/* "$work/tree-r" "$work/tree-z" "$work/tree-b"
      cp -a "$tree" "$work/tree-r"
      cp -a "$tree" "$work/tree-z"
      restic init -q -r "$repo" && restic -q -r "$repo" backup "$work/tree-r" >/dev/null
      $build "$work/tree-z" >/dev/null
      [[ -z $base ]] || { cp -a "$tree" "$work/tree-b"; $base "$work/tree-b" >/dev/null; }
      cat >"$work/change.py" <<'PY'
import os, random, sys
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(sys.argv[1]) for f in fs)
for p in random.sample(files, len(files) // 100):
    open(p, "wb").write(os.urandom(max(os.path.getsize(p), 1)))
PY
      for c in cold warm; do
        local flush=$evict
        [[ $c == warm ]] && flush="sync -f"
        echo "  1% of the files changed, $c"
        python3 "$here/interleave.py" "$runs" "$work/out.json" -- -N --runs 1 \
          --prepare "bash -c 'python3 $work/change.py $work/tree-r; $flush $work/tree-r'" \
          --prepare "bash -c 'python3 $work/change.py $work/tree-z; $flush $work/tree-z'" \
          -n "restic backup (1% changed, $c)" "restic -q -r $repo backup $work/tree-r" \
          -n "zaro cas build (1% changed, $c)" "$build $work/tree-z" \
          ${base:+--prepare "bash -c 'python3 $work/change.py $work/tree-b; $flush $work/tree-b'"} \
          ${base:+-n "baseline cas build (1% changed, $c)" "$base $work/tree-b"}
      done
      rm -rf "$work/tree-r" "$work/tree-z" "$work/tree-b"
    fi
    if wants syscalls && command -v strace >/dev/null; then
      rm -rf "$disk"/*
      # Everything the run asks of the kernel, start-up and threads included.
      $in_store bash -c "strace -f -c -o /tmp/calls /usr/local/bin/zaro -q cas build $tree | grep '^Build complete'; cat /tmp/calls" \
        >"$work/calls.txt"
      python3 - "$work/calls.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
stored = int(re.search(r"Build complete: (\d+) stored, (\d+) deduplicated", text).group(1))
rows = {l.split()[-1]: int(l.split()[3]) for l in text.splitlines() if re.match(r"\s*\d+\.\d+\s", l)}
total = rows.pop("total")
top = ", ".join(f"{n} {c}" for n, c in sorted(rows.items(), key=lambda x: -x[1])[:8])
print(f"  system calls: {total} for {stored} new files, {total / stored:.2f} per new file ({top})")
PY
    fi
    store_sandbox_stop
    rm -rf "$disk" "$RESTIC_CACHE_DIR"
  fi
  needs_tool && { rm -rf "$store"; "$tool" build "$store" "$tree" >/dev/null; }
  if wants warm; then
    # Warm and unchanged: the second ingest only reads.
    compare --warmup 1 -- "sha256sum (warm)" "$sums" "BuildFromDir unchanged (warm)" "$tool build $store $tree"
    if command -v strace >/dev/null; then
      local objs_before objs_after
      objs_before=$(ls "$store/objects" | wc -l)
      echo "  unchanged re-ingest, syscalls (count name): $(strace -f -c -e trace=openat,write,rename,link "$tool" build "$store" "$tree" 2>&1 >/dev/null |
        awk '$NF ~ /^(openat|write|rename|link)$/{printf "%s %s  ", $4, $NF}')"
      objs_after=$(ls "$store/objects" | wc -l)
      echo "  objects before/after: $objs_before/$objs_after"
    fi
  fi
  if wants assemble; then
    compare --warmup 1 --prepare "rm -rf $work/asm $work/cpa $work/cpr" -- \
      "cp -a" "cp -a $tree $work/cpa" \
      "cp -r --reflink=auto" "cp -r --reflink=auto $tree $work/cpr" \
      "Assemble (copies)" "$tool assemble-copy $store $work/asm"
    compare --warmup 1 --prepare "rm -rf $work/asm $work/cpal" -- \
      "cp -al" "cp -al $tree $work/cpal" \
      "Assemble (links)" "$tool assemble $store $work/asm"
  fi
  if wants verify; then
    # cas verify against hashing the same objects with find | xargs sha256sum, in one sandbox.
    # /var is an overlay inside the sandbox, so the results come back on stdout.
    "$src/tests/sandbox/run" --zaro "$zaro" -- bash -c "zaro -q cas build $tree >/dev/null &&
      hyperfine -N --warmup 1 --runs $runs --export-json /tmp/verify.json \
        -n 'find | xargs sha256sum' \"bash -c 'find /var/lib/zaro/cas/objects -type f -print0 | xargs -0 sha256sum >/dev/null'\" \
        -n 'zaro cas verify' 'zaro -q cas verify' >/dev/null && cat /tmp/verify.json" >"$work/out.json"
    report "$work/out.json"
  fi
  rm -rf "$store" "$git" "$repo" "$copy" "$work/asm" "$work/cpal" "$work/cpa" "$work/cpr" "$tree"
}

mkdir -p "$work"
case ${1:-all} in
  small) bench_tree small ;;
  many) bench_tree many ;;
  big) bench_tree big ;;
  *) bench_tree small; bench_tree many; bench_tree big ;;
esac
rm -rf "$work"
