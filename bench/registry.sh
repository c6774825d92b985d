#!/usr/bin/env bash
# `zaro registry serve` beside Debian's docker-registry (distribution 2.8) on
# loopback, inside the sandbox: skopeo push and pull of an image with one
# 1 GiB incompressible layer (MB/s, client and server CPU seconds), the
# latency of 16 requests while an upload of that size completes, and wrk on
# a manifest GET by tag and on a blob HEAD with 1 and MANIFESTS manifests in
# the repository (requests/s).
# Usage: ZARO_BIN=build-bench/zaro bench/registry.sh   (RUNS=3, WRK_SECONDS=10, LAYER_MB=1024, MANIFESTS=2000)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in skopeo wrk docker-registry; do
    command -v "$t" >/dev/null || { echo "$t missing: apt-get install skopeo wrk docker-registry" >&2; exit 1; }
  done
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/registry.sh" --inner
fi

runs=${RUNS:-3}
secs=${WRK_SECONDS:-10}
layer_mb=${LAYER_MB:-1024}
work=/var/lib/zaro/bench
mkdir -p "$work"
cd "$work"

cpu() { # PID: user+system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}

# The image: one layer of random bytes, gzip -1 (incompressible: stays as large).
mkdir -p tree layout/blobs/sha256
head -c $((layer_mb << 20)) /dev/urandom >tree/data
tar -C tree -cf - data | gzip -1 >layer.tgz
rm -rf tree
layer=$(sha256sum layer.tgz | cut -d' ' -f1)
lsize=$(stat -c %s layer.tgz)
mv layer.tgz "layout/blobs/sha256/$layer"
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}}' >cfg
cfg=$(sha256sum cfg | cut -d' ' -f1)
csize=$(stat -c %s cfg)
mv cfg "layout/blobs/sha256/$cfg"
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%s}]}' \
  "$cfg" "$csize" "$layer" "$lsize" >man
man=$(sha256sum man | cut -d' ' -f1)
msize=$(stat -c %s man)
mv man "layout/blobs/sha256/$man"
printf '{"imageLayoutVersion":"1.0.0"}' >layout/oci-layout
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"latest"}}]}' \
  "$man" "$msize" >layout/index.json

zaro registry serve --port 5000 --public=false >/dev/null 2>&1 &
zpid=$!
token=$(zaro --no-color registry token --push | sed -n '/Token:/{n;p}' | tr -d ' ')
cat >dr.yml <<EOF
version: 0.1
log: {level: error}
storage:
  filesystem: {rootdirectory: $work/dr}
  delete: {enabled: true}
http: {addr: 127.0.0.1:5001}
EOF
docker-registry serve dr.yml >/dev/null 2>&1 &
dpid=$!
for p in 5000 5001; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/v2/" && break; sleep 0.1; done
done

mb=$(awk -v b="$lsize" 'BEGIN{printf "%.1f", b / 1048576}')
echo "layer: $mb MiB"
measure() { # NAME PID ARGS...: one timed skopeo run; prints seconds, MB/s, client CPU, server CPU
  local name=$1 pid=$2 s0 t0 t1 s1 out
  shift 2
  s0=$(cpu "$pid")
  t0=$(date +%s.%N)
  out=$( { /usr/bin/time -f '%U %S' skopeo "$@" >/dev/null; } 2>&1 | tail -1)
  t1=$(date +%s.%N)
  s1=$(cpu "$pid")
  awk -v n="$name" -v t0="$t0" -v t1="$t1" -v b="$lsize" -v c="$out" -v s0="$s0" -v s1="$s1" \
    'BEGIN{split(c, u, " "); printf "%-14s %6.2f s  %7.1f MB/s  client cpu %5.2f s  server cpu %5.2f s\n", n, t1-t0, b/1048576/(t1-t0), u[1]+u[2], s1-s0}'
}
for i in $(seq "$runs"); do
  measure "zaro push" "$zpid" copy --dest-tls-verify=false --dest-registry-token "$token" oci:layout:latest "docker://127.0.0.1:5000/big:$i"
  measure "distrib push" "$dpid" copy --dest-tls-verify=false oci:layout:latest "docker://127.0.0.1:5001/big:$i"
  rm -rf pulled
  measure "zaro pull" "$zpid" copy --src-tls-verify=false --src-registry-token "$token" "docker://127.0.0.1:5000/big:$i" oci:pulled:latest
  rm -rf pulled
  measure "distrib pull" "$dpid" copy --src-tls-verify=false "docker://127.0.0.1:5001/big:$i" oci:pulled:latest
  rm -rf pulled
  # A new push of the same layer must upload again.
  curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $token" "http://127.0.0.1:5000/v2/big/manifests/sha256:$man"
  rm -rf "$work/dr/docker/registry/v2/blobs" "$work/dr/docker/registry/v2/repositories"
  find /var/lib/zaro/cas/objects -name "$layer" -delete
done

# Other requests while a blob the size of the layer completes (hashing and
# storing it): 16 GETs on new connections, idle and during the final PUT.
for p in 5000 5001; do
  loc=$(curl -s -D - -o /dev/null -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$p/v2/lat/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [[ $loc == http* ]] || loc="http://127.0.0.1:$p$loc"
  loc=$(curl -s -D - -o /dev/null -X PATCH -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream' \
    -T "layout/blobs/sha256/$layer" "$loc" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [[ $loc == http* ]] || loc="http://127.0.0.1:$p$loc"
  echo "16 requests while a $mb MiB upload completes on :$p"
  python3 "$here/completion_load.py" "$p" "${loc#http://127.0.0.1:$p}" "sha256:$layer" "$token"
  curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $token" "http://127.0.0.1:$p/v2/lat/blobs/sha256:$layer"
done

accept='Accept: application/vnd.oci.image.manifest.v1+json'
curl -sf -o /dev/null -X PUT -H "Authorization: Bearer $token" -H "Content-Type: application/vnd.oci.image.manifest.v1+json" \
  --data-binary '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:'"$cfg"'","size":'"$csize"'},"layers":[]}' \
  http://127.0.0.1:5000/v2/small/manifests/v1
skopeo copy --dest-tls-verify=false --dest-registry-token "$token" oci:layout:latest docker://127.0.0.1:5000/small:v1 >/dev/null
skopeo copy --dest-tls-verify=false oci:layout:latest docker://127.0.0.1:5001/small:v1 >/dev/null
for p in 5000 5001; do
  echo "wrk manifest GET by tag on :$p"
  wrk -t2 -c32 -d"${secs}s" -H "$accept" -H "Authorization: Bearer $token" "http://127.0.0.1:$p/v2/small/manifests/v1" |
    grep -E 'Requests/sec|Non-2xx|Latency'
done

# Blob HEAD (what clients send before every layer push) with 1 and with
# MANIFESTS manifests in the repository: the cost must not grow with them.
manifests=${MANIFESTS:-2000}
extra() { # PORT COUNT: manifests m2..mCOUNT of repository heads, each naming the config blob, over one connection
  python3 - "$1" "$2" "$token" "$cfg" "$csize" <<'PY'
import http.client, sys
port, count, token, cfg, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
c = http.client.HTTPConnection("127.0.0.1", int(port))
for n in range(2, count + 1):
    body = ('{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":'
            '"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[],'
            '"annotations":{"n":"%d"}}' % (cfg, size, n))
    c.request("PUT", "/v2/heads/manifests/m%d" % n, body, {"Authorization": "Bearer " + token,
              "Content-Type": "application/vnd.oci.image.manifest.v1+json"})
    r = c.getresponse()
    r.read()
    if r.status != 201:
        sys.exit("PUT m%d on :%s: %d" % (n, port, r.status))
PY
}
skopeo copy --dest-tls-verify=false --dest-registry-token "$token" oci:layout:latest docker://127.0.0.1:5000/heads:v1 >/dev/null
skopeo copy --dest-tls-verify=false oci:layout:latest docker://127.0.0.1:5001/heads:v1 >/dev/null
heads() { # COUNT
  local p
  for p in 5000 5001; do
    echo "blob HEAD with $1 manifest(s) on :$p"
    python3 "$here/head_load.py" 127.0.0.1 "$p" "/v2/heads/blobs/sha256:$cfg" "$secs" "Authorization: Bearer $token"
  done
}
heads 1
for p in 5000 5001; do extra "$p" "$manifests"; done
heads "$manifests"
kill "$zpid" "$dpid"
