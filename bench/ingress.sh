#!/usr/bin/env bash
# `zaro ingress serve` beside nginx and haproxy set up as the same reverse
# proxy in front of one nginx backend, on loopback inside the sandbox, each
# with as many workers as cores: wrk on small kept-alive replies at 64 and
# 512 connections, on 1 MiB bodies and over HTTPS; h2load over h2 (16
# connections x 10 streams, for as long as a wrk run) against every proxy; then 10,000 idle connections
# against a fresh zaro, nginx and haproxy. Over HTTPS every proxy offers TLS
# 1.2 and 1.3 (the version each negotiates is printed). Every scenario runs ROUNDS rounds,
# the proxies taking turns in an order that rotates each round (after one
# unmeasured warm-up run each); per round and as medians: requests/s, p99,
# ratios to nginx (and to haproxy over h2), and each proxy's own CPU time
# and context switches per request, which other work on a shared machine
# disturbs less than the rates.
#
# Usage: ZARO_BIN=build-bench/zaro bench/ingress.sh
#   ROUNDS=3 WRK_SECONDS=5 WRK_THREADS=2 H2_SECONDS=(WRK_SECONDS)
#   SCENARIOS="small64 small512 big64 https64 h2 idle"  PROXIES="zaro nginx haproxy"
#   ZARO_BASE=path  a second build of the program (say, main's) as proxy "base"
# Pinned: PROXY_CPUS=4-5 LOAD_CPUS=6-7 bench/ingress.sh runs the proxies on
# the first set (one worker per core of it) and the backend, wrk, h2load and
# curl on the second, so the load generator never takes a proxy's cores.
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in wrk h2load nginx haproxy openssl; do
    command -v "$t" >/dev/null || { echo "$t missing: apt-get install wrk nghttp2-client nginx haproxy openssl" >&2; exit 1; }
  done
  [ -z "${ZARO_BASE:-}" ] || ZARO_BASE=$(readlink -f "$ZARO_BASE")
  export ZARO_BASE
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/ingress.sh" --inner
fi

rounds=${ROUNDS:-3}
secs=${WRK_SECONDS:-5}
wthreads=${WRK_THREADS:-2}
h2secs=${H2_SECONDS:-$secs}
scenarios=${SCENARIOS:-small64 small512 big64 https64 h2 idle}
proxies=(${PROXIES:-zaro nginx haproxy})
cores=$(nproc)
hz=$(getconf CLK_TCK)
# Pinning: the proxies on PROXY_CPUS, everything else on LOAD_CPUS.
pin_proxy=() pin_load=() lcores=$cores
if [ -n "${PROXY_CPUS:-}" ]; then
  pin_proxy=(taskset -c "$PROXY_CPUS")
  pin_load=(taskset -c "${LOAD_CPUS:?set LOAD_CPUS beside PROXY_CPUS}")
  cores=$("${pin_proxy[@]}" nproc)
  lcores=$("${pin_load[@]}" nproc)
fi
if [ -n "${ZARO_BASE:-}" ]; then
  cp "$ZARO_BASE" /usr/local/bin/zaro-base
  proxies+=(base)
fi
echo "CPUs: proxies $cores (${PROXY_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}), load $lcores (${LOAD_CPUS:-the same}); wrk -t$wthreads, $secs s a run, $rounds rounds; proxies: ${proxies[*]}"
w=/run/ingbench
mkdir -p $w/files
cd $w
head -c 1048576 /dev/urandom >files/big
printf '127.0.0.1 bench.test\n' >>/etc/hosts
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -days 1 \
  -subj /CN=bench.test -addext subjectAltName=DNS:bench.test 2>/dev/null
cat key.pem cert.pem >both.pem

common="user root; pid PID; error_log $w/error.log; worker_rlimit_nofile 20000; events { worker_connections 16384; }"
cat >backend.conf <<EOF
worker_processes $lcores; ${common//PID/$w/backend.pid}
http {
  access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:9001 reuseport backlog=4096;
    location = /small { default_type text/plain; return 200 "ok\n"; }
    location /files/ { root $w; } }
}
EOF
# 64 KiB proxy buffers: with nginx's default (one page) a 1 MiB body takes
# 256 reads and writes.
cat >proxy.conf <<EOF
worker_processes $cores; ${common//PID/$w/proxy.pid}
http {
  access_log off; keepalive_requests 1000000;
  upstream b { server 127.0.0.1:9001; keepalive 256; }
  server { listen 8082 reuseport backlog=4096; listen 8445 ssl http2;
    ssl_certificate $w/cert.pem; ssl_certificate_key $w/key.pem; ssl_protocols TLSv1.2 TLSv1.3;
    location / { proxy_pass http://b; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_buffering off; proxy_buffer_size 64k; proxy_buffers 8 64k; } }
}
EOF
cat >haproxy.cfg <<EOF
global
  nbthread $cores
  # Enough for the idle test's 10,000; it wants two descriptors for each,
  # more than the sandbox's limit allows, though idle ones use only one.
  maxconn 15000
  no strict-limits
  ssl-default-bind-options ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.3
defaults
  mode http
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  option forwardfor
  http-reuse always
frontend f
  bind :8083
  bind :8446 ssl crt $w/both.pem alpn h2,http/1.1
  default_backend b
backend b
  server s1 127.0.0.1:9001
EOF
mkdir -p /etc/zaro/ingress
cat >/etc/zaro/ingress/routes.json <<EOF
[{"name": "all", "hostname": "*", "backend": "127.0.0.1:9001",
  "tls": {"mode": "manual", "cert_file": "$w/cert.pem", "key_file": "$w/key.pem"}, "enabled": true},
 {"name": "cert", "hostname": "bench.test", "backend": "127.0.0.1:9001",
  "tls": {"mode": "manual", "cert_file": "$w/cert.pem", "key_file": "$w/key.pem"}, "enabled": true}]
EOF

ulimit -n "$(ulimit -Hn)"
declare -A http_port=([zaro]=8081 [nginx]=8082 [haproxy]=8083 [base]=8091)
declare -A https_port=([zaro]=8444 [nginx]=8445 [haproxy]=8446 [base]=8454)
start_zaro() { # NAME BINARY: starts it and waits until it answers
  "${pin_proxy[@]}" "$2" ingress serve --http-port "${http_port[$1]}" --https-port "${https_port[$1]}" >"$w/$1.log" 2>&1 &
  echo $! >"$w/$1.pid"
  for _ in $(seq 100); do curl -sf -o /dev/null "http://bench.test:${http_port[$1]}/small" && return; sleep 0.1; done
  echo "$1 did not start" >&2
  exit 1
}
stop_pid() { kill "$1" 2>/dev/null || true; while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; }
start_haproxy() {
  "${pin_proxy[@]}" haproxy -D -f haproxy.cfg -p $w/haproxy.pid
  for _ in $(seq 100); do curl -sf -o /dev/null http://bench.test:8083/small && return; sleep 0.1; done
}
"${pin_load[@]}" nginx -c $w/backend.conf
"${pin_proxy[@]}" nginx -c $w/proxy.conf
start_haproxy
start_zaro zaro zaro
[ -z "${ZARO_BASE:-}" ] || start_zaro base zaro-base
for p in 8082 8083; do
  for _ in $(seq 100); do curl -sf -o /dev/null http://bench.test:$p/small && break; sleep 0.1; done
done

# The processes of a proxy.
proxy_pids() { # PROXY
  case $1 in
    zaro | base) cat "$w/$1.pid" ;;
    nginx) echo "$(cat $w/proxy.pid) $(cat /proc/"$(cat $w/proxy.pid)"/task/*/children)" ;;
    haproxy) cat $w/haproxy.pid ;;
  esac
}
# CPU ticks (user + system) and context switches (voluntary and not) of a
# proxy's processes and threads so far.
proxy_usage() { # PROXY -> "ticks switches"
  local p ticks=0 cs=0 t
  for p in $(proxy_pids "$1"); do
    t=$(awk '{print $14 + $15}' /proc/"$p"/stat)
    ticks=$((ticks + t))
    t=$(cat /proc/"$p"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s + 0}')
    cs=$((cs + t))
  done
  echo "$ticks $cs"
}
# The cost of n requests between two usage readings: "cpu-us/req switches/req".
per_request() { # "T0 CS0" "T1 CS1" N
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$hz" 'BEGIN{split(a, x, " "); split(b, y, " ");
    if (n <= 0) n = 1; printf "%.1f %.2f", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / n}'
}
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) { sub(/us$/,"",v); print v/1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v); print v } else { sub(/s$/,"",v); print v*1000 } }'; }
url_of() { # PROXY SCHEME PATH
  if [ "$2" = https ]; then echo "https://bench.test:${https_port[$1]}$3"; else echo "http://bench.test:${http_port[$1]}$3"; fi
}

# One measured run -> "req/s p99-ms cpu-us/req switches/req"
run_wrk() { # PROXY SCHEME PATH CONNS SECONDS
  local out u0 u1 n
  u0=$(proxy_usage "$1")
  out=$("${pin_load[@]}" wrk -t "$wthreads" -c "$4" -d "${5}s" --latency "$(url_of "$1" "$2" "$3")")
  u1=$(proxy_usage "$1")
  n=$(awk '/requests in/{print $1}' <<<"$out")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out" | sed "s/^/  $1: /" >&2; fi
  echo "$(awk '/^Requests\/sec:/{print $2}' <<<"$out") $(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")") $(per_request "$u0" "$u1" "$n")"
}
# Timed, not counted: a fixed count ends in under a second on a fast proxy,
# too short to say anything. The rate is the requests done over the time.
run_h2() { # PROXY SECONDS -> "req/s p99-ms(-) cpu-us/req switches/req"
  local out u0 u1 n
  u0=$(proxy_usage "$1")
  out=$("${pin_load[@]}" h2load -D "$2" -c 16 -m 10 -t "$wthreads" "$(url_of "$1" https /small)" 2>&1)
  u1=$(proxy_usage "$1")
  n=$(awk '/^requests:/{print $8}' <<<"$out")
  grep -q " 0 failed, 0 errored" <<<"$out" || grep '^requests:' <<<"$out" | sed "s/^/  $1: /" >&2
  echo "$(awk -v n="$n" -v d="$2" 'BEGIN{printf "%.2f", n / d}') - $(per_request "$u0" "$u1" "$n")"
}

results=$w/results
: >"$results"
# scenario NAME: ROUNDS rounds, the proxies in rotating order.
scenario() {
  local name=$1 scheme=http path=/small conns=64 kind=wrk p r i line order
  case $name in
    small64) ;;
    small512) conns=512 ;;
    big64) path=/files/big ;;
    https64) scheme=https ;;
    h2) kind=h2 ;;
  esac
  for p in "${proxies[@]}"; do # warm-up, unmeasured
    if [ $kind = h2 ]; then run_h2 "$p" 2 >/dev/null; else run_wrk "$p" $scheme $path $conns 2 >/dev/null; fi
  done
  for ((r = 0; r < rounds; r++)); do
    order=()
    for ((i = 0; i < ${#proxies[@]}; i++)); do order+=("${proxies[(i + r) % ${#proxies[@]}]}"); done
    for p in "${order[@]}"; do
      if [ $kind = h2 ]; then line=$(run_h2 "$p" "$h2secs"); else line=$(run_wrk "$p" $scheme $path $conns "$secs"); fi
      echo "$name $p $r $line $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results" |
        awk '{printf "  %-9s %-8s round %d: %10.0f req/s  p99 %8s ms  %7.1f us CPU/req  %5.2f switches/req  load %s\n", $1, $2, $3 + 1, $4, $5, $6, $7, $8}'
    done
  done
}

printf '%s\n' "$(bench_load "start of runs")"
for p in "${proxies[@]}"; do
  echo "  $p over HTTPS: $(curl -skv -o /dev/null "$(url_of "$p" https /small)" 2>&1 | grep -o 'SSL connection using [^ ]*' | sed 's/.* //')"
done
for s in $scenarios; do
  [ "$s" = idle ] && continue
  echo "== $s ($(cut -d' ' -f1-3 /proc/loadavg))"
  scenario "$s"
done

# Medians over the rounds, with ratios to nginx (and to haproxy over h2).
if [ -s "$results" ]; then
  echo "== medians of $rounds rounds"
  python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, proxy, _, rps, p99, cpu, cs, load = line.split()
    rows.setdefault(name, {}).setdefault(proxy, []).append((float(rps), None if p99 == "-" else float(p99), float(cpu), float(cs), float(load)))
med = lambda xs: statistics.median(xs) if xs else float("nan")
print("%-9s %-8s %10s %9s %9s %9s %9s %8s %9s %11s" % ("scenario", "proxy", "req/s", "p99 ms", "x nginx", "p99 x ng", "x haprox", "cpu us", "cpu x ng", "switch/req"))
for name, by in rows.items():
    m = {p: (med([r[0] for r in v]), med([r[1] for r in v if r[1] is not None]), med([r[2] for r in v]), med([r[3] for r in v])) for p, v in by.items()}
    ng, ha = m.get("nginx"), m.get("haproxy")
    for p, (rps, p99, cpu, cs) in m.items():
        f = lambda a, b: "%.2fx" % (a / b) if b and b == b and a == a and b > 0 else "-"
        print("%-9s %-8s %10.0f %9s %9s %9s %9s %8.1f %9s %11.2f" % (name, p, rps, "-" if p99 != p99 else "%.2f" % p99,
              f(rps, ng[0]) if ng else "-", f(p99, ng[1]) if ng else "-", f(rps, ha[0]) if ha else "-", cpu,
              f(cpu, ng[2]) if ng else "-", cs))
PY
fi

# 10,000 idle connections held by one client over ten source addresses
# (within zaro's 30 s limit for a first request), against a fresh proxy so
# the loads above do not count: its memory and threads then (nginx: its
# processes summed; Pss counts shared pages once), and 20 new clients'
# requests answered meanwhile.
idle() { # PROXY
  local p=$1 port pids
  port=${http_port[$p]}
  rm -f $w/idle.ready $w/idle.done
  "${pin_load[@]}" python3 - "$w/idle.ready" "$w/idle.done" "$port" <<'PY' &
import os, resource, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(10000):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i % 10}", 0))
    s.connect(("127.0.0.1", int(sys.argv[3])))
    held.append(s)
open(sys.argv[1], "w").close()
for _ in range(250):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.1)
PY
  local holder=$!
  for _ in $(seq 300); do [ -e $w/idle.ready ] && break; sleep 0.1; done
  sleep 1
  pids=$(proxy_pids "$p")
  local rss=0 pss=0 thr=0 x
  for x in $pids; do
    rss=$((rss + $(awk '/^VmRSS:/{print $2}' /proc/"$x"/status)))
    pss=$((pss + $(awk '/^Pss:/{print $2}' /proc/"$x"/smaps_rollup)))
    thr=$((thr + $(awk '/^Threads:/{print $2}' /proc/"$x"/status)))
  done
  local times=()
  for _ in $(seq 20); do times+=("$("${pin_load[@]}" curl -s -o /dev/null -w '%{time_total}' "http://bench.test:$port/small")"); done
  touch $w/idle.done
  wait $holder 2>/dev/null || true
  printf '%s\n' "${times[@]}" | sort -n | awk -v p="$p" -v rss="$rss" -v pss="$pss" -v thr="$thr" -v np="$(wc -w <<<"$pids")" \
    '{t[NR] = $1} END {printf "idle 10000 %-8s RSS %.1f MB, Pss %.1f MB, %d processes, %d threads; 20 new requests: median %.1f ms, worst %.1f ms\n",
      p, rss / 1024, pss / 1024, np, thr, t[int((NR + 1) / 2)] * 1000, t[NR] * 1000}'
}
if [[ " $scenarios " == *" idle "* ]]; then
  echo "== 10,000 idle connections ($(cut -d' ' -f1-3 /proc/loadavg))"
  stop_pid "$(cat $w/zaro.pid)"
  start_zaro zaro zaro
  idle zaro
  nginx -c $w/proxy.conf -s stop
  while [ -e $w/proxy.pid ]; do sleep 0.05; done
  "${pin_proxy[@]}" nginx -c $w/proxy.conf
  for _ in $(seq 100); do curl -sf -o /dev/null http://bench.test:8082/small && break; sleep 0.1; done
  idle nginx
  stop_pid "$(cat $w/haproxy.pid)"
  start_haproxy
  idle haproxy
fi
bench_load end

stop_pid "$(cat $w/zaro.pid)"
[ -z "${ZARO_BASE:-}" ] || stop_pid "$(cat $w/base.pid)"
kill "$(cat $w/haproxy.pid)"
nginx -c $w/proxy.conf -s stop
nginx -c $w/backend.conf -s stop
