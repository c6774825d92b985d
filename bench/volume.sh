#!/usr/bin/env bash
# Volumes, ZazirAde and proot container logs against the commands a user
# would run instead, side by side in one plain sandbox, every tree on the
# tmpfs at /var/lib/zaro (the sandbox's /run writes ten times slower):
#   volume create --size 1G      truncate + mkfs.ext4 + mount -o loop
#   volume snapshot              cp -a of the volume directory
#   zazirade restore             cp -a of the delta
#   zazirade snapshot (cold)     restic backup into a fresh repository
#   container logs --tail 100    tail -n 100 (1 GiB proot log)
#   volume delete beside 3,000 and 7,000 mount namespaces that another user
#   holds by binds of their nsfs files    the same beside none
# Tree: 10,000 files of 4 KiB in 100 directories.
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}

# The inner script is an argument: stdin is /dev/null (load.bash), and a
# command of it could otherwise read the rest of the script as its input.
IFS= read -r -d '' inner <<'INNER' || true
set -euo pipefail
export RESTIC_PASSWORD=bench
out=$(mktemp)
# compare NAME-A NAME-B LABEL: medians of the last hyperfine run and their ratio.
compare() {
  python3 - "$out" "$1" "$2" "$3" <<'PY'
import json, sys
r = {x["command"]: sorted(x["times"])[len(x["times"]) // 2] for x in json.load(open(sys.argv[1]))["results"]}
a, b = r[sys.argv[2]], r[sys.argv[3]]
print(f"{sys.argv[4]:32} {a*1e3:9.1f} ms vs {b*1e3:9.1f} ms  {a/b:.2f}x")
PY
}
tree() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d}", exist_ok=True)
    for f in range(100):
        with open(f"{root}/d{d}/f{f}", "wb") as fh:
            fh.write(os.urandom(4096))
PY
}

V=/var/lib/zaro/volumes
R=/var/lib/zaro/raw
mkdir -p $R

# 1. An ext4 image volume of 1 GiB, mounted.
hyperfine --warmup 1 --runs 10 --export-json "$out" \
  --prepare "umount $V/b $R/m 2>/dev/null || true; rm -rf $V/b $V/b.img $V/b.json $R/m $R/f.img" \
  -n zaro "zaro volume create --name b --size 1G" \
  -n raw "truncate -s 1G $R/f.img && mkfs.ext4 -q -F $R/f.img && mkdir $R/m && mount -o loop $R/f.img $R/m" >/dev/null
compare zaro raw "volume create --size 1G"
umount $V/b $R/m 2>/dev/null || true

# 2. A directory volume's snapshot.
zaro volume create --name src >/dev/null
tree $V/src
hyperfine --warmup 1 --runs 10 --export-json "$out" \
  --prepare "rm -rf $V/snap $V/snap.json $R/copy" \
  -n zaro "zaro volume snapshot src --name snap" \
  -n cp "cp -a $V/src $R/copy" >/dev/null
compare zaro cp "volume snapshot"

# 3. and 4. A ZazirAde whose delta holds the tree.
Z=/var/lib/zaro/zz
mkdir -p $Z/vols $Z/store
printf 'storage:\n  zazirade_dir: %s/vols\n  base_dir: %s/store\n' $Z $Z >/etc/zaro/config.yaml
zaro zazirade create app >/dev/null
zaro zazirade mount app >/dev/null
tree $Z/vols/app/merged
zaro zazirade umount app >/dev/null
zaro zazirade snapshot app --name s1 >/dev/null
hyperfine --warmup 1 --runs 10 --export-json "$out" \
  --prepare "rm -rf $R/upper" \
  -n zaro "zaro zazirade restore app s1" \
  -n cp "cp -a $Z/vols/app/upper $R/upper" >/dev/null
compare zaro cp "zazirade restore"

hyperfine --warmup 1 --runs 10 --export-json "$out" \
  --prepare "rm -rf $Z/store $R/repo && mkdir $Z/store && restic init -q --repo $R/repo >/dev/null" \
  -n zaro "zaro zazirade snapshot app --name s\$(date +%s%N)" \
  -n restic "restic backup -q --repo $R/repo $Z/vols/app/upper" >/dev/null
compare zaro restic "zazirade snapshot (cold store)"

# 5. The tail of a 1 GiB proot log.
zaro --backend proot container create --name lg
python3 - /var/lib/zaro/proot/containers/lg/logs/current.log <<'PY'
import sys
line = b"2026-12-14T10:00:00Z app[1234]: request served in 12ms path=/api/v1/items status=200 bytes=5120\n"
block = line * 10000
with open(sys.argv[1], "wb") as f:
    for _ in range((1 << 30) // len(block)):
        f.write(block)
PY
log=/var/lib/zaro/proot/containers/lg/logs/current.log
hyperfine -N --warmup 5 --runs 100 --export-json "$out" \
  -n zaro "zaro --backend proot container logs --tail 100 lg" \
  -n tail "tail -n 100 $log" >/dev/null
compare zaro tail "container logs --tail 100 (1 GiB)"
hyperfine -N --warmup 5 --runs 100 --export-json "$out" \
  -n zaro "zaro --version" -n true "/bin/true" >/dev/null
compare zaro true "(start-up: zaro --version)"

# 6. A directory volume's delete beside mount namespaces that nobody holds,
# made as the volume tests make them: time (median of 10), peak memory and
# the most processes the delete had at once.
src=$1
wait_until() { local i; for ((i = 0; i < $1; i++)); do "${@:2}" >/dev/null 2>&1 && return; sleep 0.1; done; return 1; }
source <(sed -n -e '/^hold_many_as_nobody()/,/^}/p' -e '/^peak_processes()/,/^}/p' "$src/tests/cli/volume.bats")
for n in 0 3000 7000; do
  HOLDER=
  if ((n > 0)); then hold_many_as_nobody $n 0; fi
  hyperfine --warmup 1 --runs 10 --export-json "$out" --prepare "zaro volume create --name nsv" \
    -n "$n" "zaro volume delete nsv" >/dev/null
  zaro volume create --name nsv >/dev/null
  mem=$( { /usr/bin/time -f %M zaro volume delete nsv >/dev/null; } 2>&1)
  zaro volume create --name nsv >/dev/null
  strace -f -q -o "$out.procs" -e trace=clone,clone3,fork,vfork zaro volume delete nsv >/dev/null
  python3 - "$out" "$n" "$mem" "$(peak_processes "$out.procs")" <<'PY'
import json, sys
t = sorted(json.load(open(sys.argv[1]))["results"][0]["times"])
print(f"volume delete beside {int(sys.argv[2]):5} namespaces {t[len(t) // 2]*1e3:9.1f} ms, "
      f"{int(sys.argv[3]) / 1024:6.1f} MiB, {sys.argv[4]} processes at once")
PY
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null || true; wait "$HOLDER" 2>/dev/null || true; fi
  rm -rf /run/h /run/h.ready
done
rm -f "$out" "$out.procs"
INNER
exec "$src/tests/sandbox/run" --zaro "$zaro" -- bash -c "$inner" inner "$src"
