#!/usr/bin/env bash
# `bundle create` and `bundle import` of a stack of one container whose image
# is the store bench's 300 MB tree (bench/tree.bash, small), against
# `tar czf` and `tar xzf` of the same tree (the same gzip work), with
# `tar c | zstd` and `tar x` of a plain tar beside; then the peak memory of
# both commands at a tenth of the tree and at the whole. The program runs in
# a sandbox that stays up, its image and root-filesystem paths bound from
# directories on the disk beside the build, its temporary files there too.
# Usage: bench/bundle.sh   (BUNDLE_BENCH_RUNS, default 3)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
work=${BUNDLE_BENCH_DIR:-$(dirname "$zaro")/bundle-bench}
runs=${BUNDLE_BENCH_RUNS:-3}
source "$here/tree.bash"
source "$here/sandbox_store.bash"

rm -rf "$work"
mkdir -p "$work/images" "$work/rootfs" "$work/out" "$work/x"
echo "trees and bundles under $work ($(findmnt -n -o FSTYPE,SOURCE -T "$work" | tr -s ' '))"
make_tree "$work/images/bench" small
mkdir -p "$work/images/tenth"
cp -a "$work/images/bench"/d00[0-9] "$work/images/tenth/"
echo "tree: $(du -sh "$work/images/bench" | cut -f1), tenth: $(du -sh "$work/images/tenth" | cut -f1)"
for t in bench tenth; do printf 'name: %s\ncontainers:\n  app:\n    image: %s\n' "$t" "$t" >"$work/$t.yaml"; done

binds_sandbox_start "$work/images:/var/lib/zaro/images" "$work/rootfs:/var/lib/zaro/rootfs" "$work/out:$work/out"
trap store_sandbox_stop EXIT
z="$in_store env TMPDIR=$work/out /usr/local/bin/zaro --no-color"
tree=$work/images/bench out=$work/out

compare() { # name command ...: medians of $runs, ratios to the first
  local json=$work/h.json cmds=() opts=()
  while [[ $1 == --* ]]; do opts+=("$1" "$2"); shift 2; done
  while (($#)); do cmds+=(-n "$1" "$2"); shift 2; done
  hyperfine -N --runs "$runs" "${opts[@]}" --export-json "$json" "${cmds[@]}" >/dev/null
  python3 - "$json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = res[0]["median"]
for r in res:
    print(f"  {r['command']:28} {r['median']:8.2f} s   {r['median'] / base:5.2f}x")
PY
}

echo "== create (bundle create vs tar czf)"
compare \
  "tar czf" "tar czf $out/t.tar.gz -C $tree ." \
  "zaro bundle create" "$z bundle create --from-compose $work/bench.yaml $out/b.zbundle" \
  "tar c | zstd" "bash -c 'tar c -C $tree . | zstd -q -f -o $out/t.tar.zst'"
tar cf "$out/t.tar" -C "$tree" .
echo "== import (bundle import vs tar xzf), into an empty directory each run"
compare --prepare "bash -c 'rm -rf $work/x $work/rootfs/imp && mkdir $work/x'" \
  "tar xzf" "tar xzf $out/t.tar.gz -C $work/x" \
  "zaro bundle import" "$z bundle import --name imp $out/b.zbundle" \
  "zstd -dc | tar x" "bash -c 'zstd -dc $out/t.tar.zst | tar x -C $work/x'" \
  "tar x (plain tar)" "tar xf $out/t.tar -C $work/x"
echo "  sizes: bundle $(stat -c %s "$out/b.zbundle"), tar.gz $(stat -c %s "$out/t.tar.gz"), tar.zst $(stat -c %s "$out/t.tar.zst") bytes"

echo "== verify of bundles of 3,000 and 30,000 tiny services (linear: ten times the services, about ten times the time)"
for n in 3000 30000; do
  python3 - "$out/v$n.zbundle" "$n" <<'PY'
import gzip, hashlib, json, sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
services = {}
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("compose.json", "{}")
    for i in range(n):
        data = gzip.compress(b"s%d" % i, mtime=0)
        z.writestr(f"images/s{i}.tar.gz", data)
        services[f"s{i}"] = {"image": "x", "image_tar": f"images/s{i}.tar.gz",
                             "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    z.writestr("bundle.json", json.dumps({"format_version": 1, "name": "v", "created": "2026-01-01T00:00:00Z",
                                          "architecture": ["amd64"], "zaro_version": "b", "services": services}))
PY
done
compare "verify, 3,000 services" "$z bundle verify $out/v3000.zbundle" \
  "verify, 30,000 services" "$z bundle verify $out/v30000.zbundle"
echo "== peak memory (max RSS of the command and its children)"
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
for t in tenth bench; do
  rm -rf "$work/rootfs/imp"
  c=$(rss $z bundle create --from-compose "$work/$t.yaml" "$out/$t.zbundle")
  i=$(rss $z bundle import --name imp "$out/$t.zbundle")
  echo "  $t ($(du -sh "$work/images/$t" | cut -f1)): create ${c} KB, import ${i} KB"
done
store_sandbox_stop
trap - EXIT
rm -rf "$work"
