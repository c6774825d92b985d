#!/usr/bin/env bash
# `zaro registry serve` beside Debian's docker-registry (distribution 2.8) on
# loopback, inside the sandbox, both serving reads anonymously: skopeo push
# and pull of an image of LAYERS incompressible layers (IMAGE_MB in all),
# wall time and the CPU seconds of client and server; the latency of 16
# requests while an upload of one layer completes; wrk on a manifest GET by
# tag and on blob GETs of the config (about 90 bytes), 1 MiB and 64 MiB
# (requests/s and p99); a blob HEAD load from HEAD_CLIENTS client processes
# with 1 and MANIFESTS manifests in the repository (requests/s). Every
# figure is ROUNDS rounds with the servers taking turns in an order that
# rotates each round; medians and the ratios zaro / docker-registry last.
# The layers are gzip streams of random bytes, so skopeo sends them as they are.
# Usage: ZARO_BIN=build-bench/zaro bench/registry.sh
#   ROUNDS=3 IMAGE_MB=200 LAYERS=5 WRK_SECONDS=5 MANIFESTS=2000 HEAD_CLIENTS=4
#   LARGE_SECONDS=12   the length of each wrk run on the 1 MiB and 64 MiB blobs
#   (a 64 MiB GET takes tens of milliseconds, so a short run has too few
#   for its p99 to mean much)
#   PARTS="push completion reads heads"   (a subset runs only those; "large"
#   runs the 64 MiB reads alone: PARTS=large ROUNDS=5 LARGE_SECONDS=5
#   IMAGE_MB=10 LAYERS=1 gives five rounds from every place in about six
#   minutes, eight and a half with ZARO_BASE)
#   SERVER_CPUS=0-3 CLIENT_CPUS=4-7   the cores the servers and the load
#   generators are pinned to (taskset); by default the first and second
#   half of the machine's cores
# The 64 MiB blob GETs run with both wrk settings (-t2 -c8 and -t4 -c4)
# and from three places: 127.0.0.1, a second address of this host on lo
# (10.77.0.1), and a network namespace over a veth pair (10.78.0.2 to
# 10.78.0.1), as a container on a bridge reaches the host's registry.
#   PLACES="lo addr veth"   a subset reads the 64 MiB blob from those only
#   ZARO_BASE=path  a second build of the program (say, main's) as server "base"
#   (it shares the registry's directories; each push is removed before the next)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in skopeo wrk docker-registry; do
    command -v "$t" >/dev/null || { echo "$t missing: apt-get install skopeo wrk docker-registry" >&2; exit 1; }
  done
  [ -z "${ZARO_BASE:-}" ] || ZARO_BASE=$(readlink -f "$ZARO_BASE")
  export ZARO_BASE
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/registry.sh" --inner
fi

rounds=${ROUNDS:-3}
secs=${WRK_SECONDS:-5}
large_secs=${LARGE_SECONDS:-12}
places=${PLACES:-lo addr veth}
image_mb=${IMAGE_MB:-200}
nlayers=${LAYERS:-5}
head_clients=${HEAD_CLIENTS:-4}
parts=" ${PARTS:-push completion reads heads} "
work=/var/lib/zaro/bench
mkdir -p "$work"
cd "$work"
servers=(zaro distrib)
# Reads go to a second instance of each zaro server on the same store that
# serves them anonymously (rport), as docker-registry does: skopeo sends a
# token only to a registry that asks for one at /v2/, which a public one
# does not, so pushes go to an instance that does.
declare -A port=([zaro]=5000 [distrib]=5001 [base]=5002) rport=([zaro]=5010 [distrib]=5001 [base]=5012) pid rpid
if [ -n "${ZARO_BASE:-}" ]; then
  cp "$ZARO_BASE" /usr/local/bin/zaro-base
  servers+=(base)
fi
ncpu=$(nproc)
server_cpus=${SERVER_CPUS:-0-$((ncpu / 2 - 1))}
client_cpus=${CLIENT_CPUS:-$((ncpu / 2))-$((ncpu - 1))}
echo "CPUs: $ncpu ($(taskset -pc $$ | sed 's/.*: //')); servers on $server_cpus, clients on $client_cpus; $rounds rounds; servers: ${servers[*]}"
# Starts a server on the server cores; called with `&` only. The background
# subshell becomes taskset and taskset the server, so `$!` is the server's
# own PID: its CPU time is read from /proc and a kill stops the server
# itself, not a shell that waits for it.
pinned() { exec taskset -c "$server_cpus" "$@"; }
client() { taskset -c "$client_cpus" "$@"; }
# The places a client reads from: a second address of this host, and a
# network namespace joined to the host by a veth pair.
ip addr add 10.77.0.1/32 dev lo 2>/dev/null || true
ip netns add zbench 2>/dev/null || true
ip link add zb0 type veth peer name zb1 2>/dev/null || true
ip link set zb1 netns zbench 2>/dev/null || true
ip addr add 10.78.0.1/24 dev zb0 2>/dev/null || true
ip link set zb0 up
ip -n zbench addr add 10.78.0.2/24 dev zb1 2>/dev/null || true
ip -n zbench link set zb1 up
ip -n zbench link set lo up
declare -A via=([lo]=127.0.0.1 [addr]=10.77.0.1 [veth]=10.78.0.1)
in_place() { # PLACE CMD...: run the client there
  local where=$1
  shift
  if [ "$where" = veth ]; then client ip netns exec zbench "$@"; else client "$@"; fi
}

cpu() { # PID: user+system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}

# The image: LAYERS layers of random bytes gzipped (incompressible, so as large), one config.
mkdir -p layout/blobs/sha256
layers_json= layers=()
for i in $(seq "$nlayers"); do
  head -c $(((image_mb << 20) / nlayers)) /dev/urandom | gzip -1 >layer
  l=$(sha256sum layer | cut -d' ' -f1)
  layers+=("$l")
  layers_json+="${layers_json:+,}{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$l\",\"size\":$(stat -c %s layer)}"
  mv layer "layout/blobs/sha256/$l"
done
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}}' >cfg
cfg=$(sha256sum cfg | cut -d' ' -f1)
csize=$(stat -c %s cfg)
mv cfg "layout/blobs/sha256/$cfg"
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
  "$cfg" "$csize" "$layers_json" >man
man=$(sha256sum man | cut -d' ' -f1)
msize=$(stat -c %s man)
mv man "layout/blobs/sha256/$man"
# A second image for the blob GETs: layers of 1 MiB and 64 MiB (gzip streams
# of random bytes, a few bytes over), the same config.
big_json= big=()
for mb in 1 64; do
  head -c $((mb << 20)) /dev/urandom | gzip -1 >layer
  l=$(sha256sum layer | cut -d' ' -f1)
  big+=("$l")
  big_json+="${big_json:+,}{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$l\",\"size\":$(stat -c %s layer)}"
  mv layer "layout/blobs/sha256/$l"
done
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
  "$cfg" "$csize" "$big_json" >man
bigman=$(sha256sum man | cut -d' ' -f1)
bigmsize=$(stat -c %s man)
mv man "layout/blobs/sha256/$bigman"
printf '{"imageLayoutVersion":"1.0.0"}' >layout/oci-layout
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"latest"}},{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"big"}}]}' \
  "$man" "$msize" "$bigman" "$bigmsize" >layout/index.json

# First: it makes the key the servers load.
token=$(zaro --no-color registry token --push | sed -n '/Token:/{n;p}' | tr -d ' ')
pinned zaro registry serve --port 5000 --public=false >/dev/null 2>&1 &
pid[zaro]=$!
pinned zaro registry serve --port 5010 >/dev/null 2>&1 &
rpid[zaro]=$!
if [ -n "${ZARO_BASE:-}" ]; then
  pinned zaro-base registry serve --port 5002 --public=false >/dev/null 2>&1 &
  pid[base]=$!
  pinned zaro-base registry serve --port 5012 >/dev/null 2>&1 &
  rpid[base]=$!
fi
cat >dr.yml <<EOF
version: 0.1
log: {level: error}
storage:
  cache: {blobdescriptor: inmemory}
  filesystem: {rootdirectory: $work/dr}
  delete: {enabled: true}
http: {addr: ":5001"}
EOF
# As Debian ships it, with the cache of blob descriptors in memory.
start_distrib() {
  pinned docker-registry serve dr.yml >/dev/null 2>&1 &
  pid[distrib]=$!
  rpid[distrib]=${pid[distrib]}
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:5001/v2/"; then
      # The answer must come from the one just started, not from one left running.
      [ "$(cat "/proc/${pid[distrib]}/comm" 2>/dev/null)" = docker-registry ] && return
      break
    fi
    sleep 0.1
  done
  echo "docker-registry did not start as PID ${pid[distrib]}" >&2
  exit 1
}
start_distrib
for s in "${servers[@]}"; do
  for p in ${port[$s]} ${rport[$s]}; do
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/v2/" && break; sleep 0.1; done
  done
done
# Pushing needs the token on zaro; docker-registry runs without access control.
push_auth() { [ "$1" = distrib ] || [ "$1" = sink ] || echo "--dest-registry-token=$token"; }
auth_header() { [ "$1" = distrib ] && echo "X-None: 1" || echo "Authorization: Bearer $token"; }
# The order of the servers in round R: rotated by R.
order() {
  local i n=${#servers[@]}
  for ((i = 0; i < n; i++)); do echo "${servers[(i + $1) % n]}"; done
}
results=$work/results
: >"$results"
record() { # WHAT SERVER ROUND VALUE [EXTRA]: one figure, printed and kept for the medians
  echo "$1 $2 $3 $4 $(cut -d' ' -f1 /proc/loadavg)" >>"$results"
}

echo "image: $nlayers layers, $(du -sm layout | cut -f1) MB"
bench_load "push and pull"
# measure WHAT SERVER ROUND ARGS...: one timed skopeo run
measure() {
  local what=$1 s=$2 r=$3 s0 t0 t1 s1 out spid=${pid[$2]}
  [ "$1" = push ] || spid=${rpid[$2]}
  shift 3
  s0=$(cpu "$spid")
  t0=$(date +%s.%N)
  out=$( { /usr/bin/time -f "%U %S" skopeo "$@" >/dev/null; } 2>&1) || { echo "skopeo $what on $s failed: $out" >&2; exit 1; }
  t1=$(date +%s.%N)
  out=$(tail -1 <<<"$out")
  s1=$(cpu "$spid")
  awk -v n="$what $s" -v t0="$t0" -v t1="$t1" -v mb="$image_mb" -v c="$out" -v s0="$s0" -v s1="$s1" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN{split(c, u, " "); printf "  %-14s %6.2f s  %7.1f MB/s  client cpu %5.2f s  server cpu %5.2f s  load %s\n", n, t1-t0, mb/(t1-t0), u[1]+u[2], s1-s0, l}'
  record "$what" "$s" "$r" "$(awk -v t0="$t0" -v t1="$t1" 'BEGIN{printf "%.3f", t1 - t0}')"
}
# Removes what a push left, so the next push uploads every layer again.
forget() { # SERVER
  # skopeo remembers where blobs were and would try to mount them instead.
  rm -rf /var/lib/containers/cache /root/.local/share/containers/cache
  if [ "$1" = sink ]; then
    :
  elif [ "$1" = distrib ]; then
    # Its cache would still know the blobs.
    kill "${pid[distrib]}"
    wait "${pid[distrib]}" 2>/dev/null || true
    rm -rf "$work/dr"
    start_distrib
  else
    curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $token" "http://127.0.0.1:${port[$1]}/v2/big/manifests/sha256:$man"
    for l in "${layers[@]}"; do find /var/lib/zaro/cas/objects -name "$l" -delete; done
  fi
}
# The floor: pushes to a server that keeps nothing (bench/registry_sink.py)
# cost the client alone.
if [[ $parts == *" push "* ]]; then
  python3 "$here/registry_sink.py" 5009 &
  pid[sink]=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:5009/v2/" && break; sleep 0.1; done
  port[sink]=5009
fi
for r in $(seq 0 $((rounds - 1))); do
  [[ $parts == *" push "* ]] || break
  for s in $(order "$r") sink; do
    forget "$s"
    measure push "$s" "$r" copy --dest-tls-verify=false $(push_auth "$s") oci:layout:latest "docker://127.0.0.1:${port[$s]}/big:$r"
    [ "$s" = sink ] && continue
    rm -rf pulled
    measure pull "$s" "$r" copy --src-tls-verify=false "docker://127.0.0.1:${rport[$s]}/big:$r" oci:pulled:latest
    rm -rf pulled
    forget "$s"
  done
done

# Other requests while a blob the size of a layer completes (hashing and
# storing it): 16 GETs on new connections, idle and during the final PUT.
for s in "${servers[@]}"; do
  [[ $parts == *" completion "* ]] || break
  p=${port[$s]}
  loc=$(curl -s -D - -o /dev/null -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$p/v2/lat/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [[ $loc == http* ]] || loc="http://127.0.0.1:$p$loc"
  loc=$(curl -s -D - -o /dev/null -X PATCH -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream' \
    -T "layout/blobs/sha256/${layers[0]}" "$loc" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [[ $loc == http* ]] || loc="http://127.0.0.1:$p$loc"
  echo "16 requests while a $((image_mb / nlayers)) MiB upload completes on $s"
  python3 "$here/completion_load.py" "$p" "${loc#http://127.0.0.1:$p}" "sha256:${layers[0]}" "$token"
  curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $token" "http://127.0.0.1:$p/v2/lat/blobs/sha256:${layers[0]}"
done

# Reads, anonymous on every server.
accept='Accept: application/vnd.oci.image.manifest.v1+json'
wrk_rate() { # URL [HEADER]
  client wrk -t2 -c32 -d"${secs}s" ${2:+-H "$2"} "$1" | awk '/^Requests\/sec:/{print $2} /Non-2xx/{print "non-2xx: " $0 > "/dev/stderr"}'
}
# Large replies: fewer connections, one per wrk thread, and the p99 beside
# the rate. (A wrk thread reads a connection for as long as bytes keep
# coming, so with several connections a thread the others wait their turn:
# the faster a server refills a connection, the longer its siblings wait,
# and the p99 then measures wrk's turn-taking more than the server.)
wrk_large() { # URL [THREADS CONNECTIONS [PLACE]] -> "requests/s p99-ms"
  in_place "${4:-lo}" wrk -t"${2:-4}" -c"${3:-4}" -d"${large_secs}s" --latency "$1" | awk '/^Requests\/sec:/{r = $2} $1 == "99%" {v = $2; m = 1;
    if (v ~ /us$/) m = 0.001; else if (v ~ /ms$/) m = 1; else m = 1000; sub(/[mu]?s$/, "", v); p = v * m}
    /Non-2xx/{print "non-2xx: " $0 > "/dev/stderr"} END {printf "%s %.2f", r, p}'
}
# HEAD_CLIENTS processes of head_load.py at once: their rates summed.
head_rate() { # PORT
  local i outs=() pids=()
  for i in $(seq "$head_clients"); do
    outs+=("$(mktemp)")
    client python3 "$here/head_load.py" 127.0.0.1 "$1" "/v2/heads/blobs/sha256:$cfg" "$secs" >"${outs[-1]}" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "${outs[@]}" | awk '/requests\/s/ {t += $3} / [1-9][0-9]* not 200/ {print "not 200: " $0 > "/dev/stderr"} END {printf "%.0f", t}'
  rm -f "${outs[@]}"
}
reads() { # WHAT
  local r s v
  for r in $(seq 0 $((rounds - 1))); do
    for s in $(order "$r"); do
      case $1 in
        manifest-get) v=$(wrk_rate "http://127.0.0.1:${rport[$s]}/v2/small/manifests/v1" "$accept") ;;
        blob-get) v=$(wrk_rate "http://127.0.0.1:${rport[$s]}/v2/small/blobs/sha256:$cfg") ;;
        blob-get-1m) v=$(wrk_large "http://127.0.0.1:${rport[$s]}/v2/large/blobs/sha256:${big[0]}") ;;
        blob-get-64m-*) # blob-get-64m-PLACE-tTHREADS-cCONNECTIONS
          local k=${1#blob-get-64m-} t c place
          place=${k%%-*} t=${k#*-t} t=${t%%-*} c=${k##*-c}
          v=$(wrk_large "http://${via[$place]}:${rport[$s]}/v2/large/blobs/sha256:${big[1]}" "$t" "$c" "$place") ;;
        head-*) v=$(head_rate "${rport[$s]}") ;;
      esac
      if [[ $v == *" "* ]]; then # a rate and its p99
        printf '  %-14s %-8s round %d: %8s ms p99  load %s\n' "$1-p99ms" "$s" $((r + 1)) "${v#* }" "$(cut -d' ' -f1 /proc/loadavg)"
        record "$1-p99ms" "$s" "$r" "${v#* }"
        v=${v%% *}
      fi
      printf '  %-14s %-8s round %d: %8s requests/s  load %s\n' "$1" "$s" $((r + 1)) "$v" "$(cut -d' ' -f1 /proc/loadavg)"
      record "$1" "$s" "$r" "$v"
    done
  done
}
if [[ $parts == *" reads "* || $parts == *" large "* ]]; then
  for s in "${servers[@]}"; do
    skopeo copy --dest-tls-verify=false $(push_auth "$s") oci:layout:latest "docker://127.0.0.1:${port[$s]}/small:v1" >/dev/null
    skopeo copy --dest-tls-verify=false $(push_auth "$s") oci:layout:big "docker://127.0.0.1:${port[$s]}/large:v1" >/dev/null
  done
  bench_load "reads"
  if [[ $parts == *" reads "* ]]; then
    reads manifest-get
    reads blob-get
    reads blob-get-1m
  fi
  for place in $places; do
    for tc in t2-c8 t4-c4; do reads "blob-get-64m-$place-$tc"; done
  done
fi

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
if [[ $parts == *" heads "* ]]; then
  for s in "${servers[@]}"; do
    skopeo copy --dest-tls-verify=false $(push_auth "$s") oci:layout:latest "docker://127.0.0.1:${port[$s]}/heads:v1" >/dev/null
  done
  reads head-1
  for s in zaro distrib; do extra "${port[$s]}" "$manifests"; done
  reads "head-$manifests"
fi
bench_load end
kill "${pid[@]}" "${rpid[zaro]}" ${rpid[base]:+"${rpid[base]}"}

echo "== medians of $rounds rounds (push and pull: seconds, lower is better; reads: requests/s, and p99 ms where named)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    what, server, _, value, load = line.split()
    rows.setdefault(what, {}).setdefault(server, []).append((float(value), float(load)))
print("%-14s %-8s %12s %14s %s" % ("what", "server", "median", "x distrib", "load over the rounds"))
for what, by in rows.items():
    m = {s: statistics.median(v[0] for v in vals) for s, vals in by.items()}
    for s, vals in by.items():
        loads = [v[1] for v in vals]
        print("%-14s %-8s %12.3f %13.2fx %.1f-%.1f" % (what, s, m[s], m[s] / m["distrib"] if m.get("distrib") else float("nan"), min(loads), max(loads)))
# Reads: the worst round's ratio beside the median (the lowest rate, the
# highest p99), as a tail that holds in some rounds only is no steady tail.
rounds = {}
for line in open(sys.argv[1]):
    what, server, r, value, _ = line.split()
    rounds.setdefault(what, {}).setdefault(r, {})[server] = float(value)
print("%-24s %-8s %s" % ("what", "server", "ratio per round to distrib, worst last"))
for what, by in rounds.items():
    if not what.startswith("blob-get-64m"):
        continue
    for s in sorted({s for v in by.values() for s in v} - {"distrib"}):
        rs = [v[s] / v["distrib"] for _, v in sorted(by.items()) if v.get("distrib") and s in v]
        if rs:
            worst = max(rs) if what.endswith("p99ms") else min(rs)
            print("%-24s %-8s %s  worst %.2fx" % (what, s, " ".join("%.2fx" % x for x in rs), worst))
PY
