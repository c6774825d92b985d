#!/usr/bin/env bash
# cas push and cas pull against a loopback nginx standing in for the CDN
# (tests/fixtures/cdn/lib.bash), inside the sandbox, beside what a user
# would do by hand on the same objects:
#   plain:     one curl moving every object over one connection (-K list);
#   encrypted: zstd -3 | age -e (age -d | zstd -d) per object, plus that curl
#              time; for the small objects also a per-object
#              zstd | age | curl loop.
# Also the peak memory of one pull and push of a BIG_MB blob.
# Usage: ZARO_BIN=build-bench/zaro bench/cdn.sh  (SMALL=2000 LARGE_MB=100 LARGE=2 BIG_MB=1024 RUNS=1)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in nginx age zstd curl; do command -v $t >/dev/null || { echo "$t missing" >&2; exit 1; }; done
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/cdn.sh" --inner
fi

wait_until() { local n=$1 i; shift; for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
source "$src/tests/fixtures/cdn/lib.bash"
small=${SMALL:-2000}
large=${LARGE:-2}
large_mb=${LARGE_MB:-100}
big_mb=${BIG_MB:-1024}
work=/var/lib/zaro/bench
OBJ=/var/lib/zaro/cas/objects
mkdir -p $work
start_cdn
write_cdn_config
zaro security keys init >/dev/null

# Objects of three kinds: small text-like files, large half-compressible files.
python3 - "$work/tree" "$small" "$large" "$large_mb" <<'PY'
import os, random, sys
root, small, large, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
for i in range(small):
    d = os.path.join(root, f"s{i % 50:02d}")
    os.makedirs(d, exist_ok=True)
    n = random.randint(1000, 60000)
    body = b" ".join(random.choice(words) for _ in range(n // 6))[:n]
    open(os.path.join(d, f"f{i}"), "wb").write(body + str(i).encode())
for i in range(large):
    with open(os.path.join(root, f"large{i}"), "wb") as f:
        for _ in range(mb):
            f.write(os.urandom(512 * 1024) + b"\0" * (512 * 1024))
PY
zaro cas build $work/tree -q >/dev/null
ls $OBJ >$work/list
count=$(wc -l <$work/list)
bytes=$(du -sb $OBJ | cut -f1)
echo "objects: $count, $((bytes >> 20)) MiB"

clear_zone() { rm -rf "${ZONE_DIR:?}"/*; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b - a}'; }
store="https://ny.storage.bunnycdn.com/$ZONE"
up_list() { # DIR: curl -K lines uploading DIR/<name> for every name
  while read -r h; do printf 'upload-file = "%s/%s"\nurl = "%s/sha256:%s"\n' "$1" "$h" "$store" "$h"; done <$work/list
}
down_list() { # DIR
  while read -r h; do printf 'url = "http://127.0.0.1:8080/sha256:%s"\noutput = "%s/%s"\n' "$h" "$1" "$h"; done <$work/list
}
curl_up() { curl -sS -f -H "AccessKey: $CDN_KEY" -K "$1" -o /dev/null; }

# Plain.
clear_zone
up_list $OBJ >$work/up.cfg
t0=$(now); curl_up $work/up.cfg; t1=$(now); curl_push=$(secs $t0 $t1)
clear_zone
t0=$(now); zaro cas push tree --no-encrypt -q >/dev/null; t1=$(now); zaro_push=$(secs $t0 $t1)
rm -rf $work/down && mkdir $work/down
down_list $work/down >$work/down.cfg
t0=$(now); curl -sS -f -K $work/down.cfg; t1=$(now); curl_pull=$(secs $t0 $t1)
mv $OBJ $work/objects.keep && mkdir $OBJ
t0=$(now); zaro cas pull tree --no-encrypt -q >/dev/null; t1=$(now); zaro_pull=$(secs $t0 $t1)
rm -rf $OBJ && mv $work/objects.keep $OBJ
echo "plain push: zaro $zaro_push s, curl $curl_push s"
echo "plain pull: zaro $zaro_pull s, curl $curl_pull s"

# Encrypted: the pipeline on the same bytes, then curl moving its output.
pub=$(cat /etc/zaro/encryption/cdn.pub)
rm -rf $work/enc && mkdir $work/enc
t0=$(now)
while read -r h; do zstd -3 -q -c "$OBJ/$h" | age -e -r "$pub" -o "$work/enc/$h"; done <$work/list
t1=$(now); pipe_enc=$(secs $t0 $t1)
clear_zone
up_list $work/enc >$work/upenc.cfg
t0=$(now); curl_up $work/upenc.cfg; t1=$(now); curl_enc=$(secs $t0 $t1)
rm -rf $work/dec && mkdir $work/dec
t0=$(now)
while read -r h; do age -d -i /etc/zaro/encryption/cdn.key "$ZONE_DIR/sha256:$h" | zstd -d -q -o "$work/dec/$h"; done <$work/list
t1=$(now); pipe_dec=$(secs $t0 $t1)
clear_zone
t0=$(now); zaro cas push tree -q >/dev/null; t1=$(now); zenc_push=$(secs $t0 $t1)
mv $OBJ $work/objects.keep && mkdir $OBJ
t0=$(now); zaro cas pull tree -q >/dev/null; t1=$(now); zenc_pull=$(secs $t0 $t1)
rm -rf $OBJ && mv $work/objects.keep $OBJ
echo "encrypted push: zaro $zenc_push s, zstd|age $pipe_enc s + curl $curl_enc s"
echo "encrypted pull: zaro $zenc_pull s, age|zstd $pipe_dec s + curl $curl_pull s"

# The small objects alone: per-object zstd | age | curl against one push.
find $work/tree -name 'f*' -type f >$work/smallfiles
t0=$(now)
while read -r f; do
  h=$(sha256sum "$f" | cut -c1-64)
  zstd -3 -q -c "$f" | age -e -r "$pub" | curl -sS -f -H "AccessKey: $CDN_KEY" -T - "$store/sha256:$h" -o /dev/null
done <$work/smallfiles
t1=$(now); loop_small=$(secs $t0 $t1)
echo "small objects ($small): per-object zstd|age|curl loop $loop_small s"

# One big blob: peak memory (max RSS) of push and pull.
clear_zone
head -c $((big_mb << 20)) /dev/urandom >$work/big
bh=$(sha256sum $work/big | cut -c1-64)
mv $work/big $OBJ/$bh
/usr/bin/time -f '%M' -o $work/rss.push zaro cas push $bh >/dev/null
rm $OBJ/$bh
t0=$(now); /usr/bin/time -f '%M' -o $work/rss.pull zaro cas pull $bh >/dev/null; t1=$(now)
echo "big blob ($big_mb MiB): push max RSS $(($(cat $work/rss.push) >> 10)) MiB, pull max RSS $(($(cat $work/rss.pull) >> 10)) MiB, pull $(secs $t0 $t1) s"
stop_cdn
