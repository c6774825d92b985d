#!/usr/bin/env bash
# `zaro ingress serve` beside nginx and haproxy set up as the same reverse
# proxy in front of one nginx backend, on loopback inside the sandbox, each
# with as many workers as cores: wrk on small kept-alive replies at 64 and
# 512 connections, on 1 MiB bodies and over HTTPS; h2load over h2 against
# zaro and nginx's http2 listener. Requests/s and p99 latency, with ratios
# to nginx, and each proxy's own CPU time per request.
# Usage: ZARO_BIN=build-bench/zaro bench/ingress.sh   (WRK_SECONDS=5, H2_REQUESTS=50000)
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in wrk h2load nginx haproxy openssl; do
    command -v "$t" >/dev/null || { echo "$t missing: apt-get install wrk nghttp2-client nginx haproxy openssl" >&2; exit 1; }
  done
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/ingress.sh" --inner
fi

secs=${WRK_SECONDS:-5}
h2n=${H2_REQUESTS:-50000}
cores=$(nproc)
w=/run/ingbench
mkdir -p $w/files
cd $w
head -c 1048576 /dev/urandom >files/big
printf '127.0.0.1 bench.test\n' >>/etc/hosts
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -days 1 \
  -subj /CN=bench.test -addext subjectAltName=DNS:bench.test 2>/dev/null
cat key.pem cert.pem >both.pem

common="user root; pid PID; error_log $w/error.log; events { worker_connections 8192; }"
cat >backend.conf <<EOF
worker_processes $cores; ${common//PID/$w/backend.pid}
http {
  access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:9001 reuseport backlog=4096;
    location = /small { default_type text/plain; return 200 "ok\n"; }
    location /files/ { root $w; } }
}
EOF
cat >proxy.conf <<EOF
worker_processes $cores; ${common//PID/$w/proxy.pid}
http {
  access_log off; keepalive_requests 1000000;
  upstream b { server 127.0.0.1:9001; keepalive 256; }
  server { listen 8082 reuseport backlog=4096; listen 8445 ssl http2;
    ssl_certificate $w/cert.pem; ssl_certificate_key $w/key.pem;
    location / { proxy_pass http://b; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_buffering off; } }
}
EOF
cat >haproxy.cfg <<EOF
global
  nbthread $cores
  maxconn 6000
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

nginx -c $w/backend.conf
nginx -c $w/proxy.conf
haproxy -D -f haproxy.cfg -p $w/haproxy.pid
zaro ingress serve --http-port 8081 --https-port 8444 >$w/zaro.log 2>&1 &
zpid=$!
for p in 8081 8082 8083; do
  for _ in $(seq 100); do curl -sf -o /dev/null http://bench.test:$p/small && break; sleep 0.1; done
done

# CPU time (user + system, clock ticks) of a proxy's processes so far.
cpu_ticks() { # PROXY
  local pids
  case $1 in
    zaro) pids=$zpid ;;
    nginx) pids="$(cat $w/proxy.pid) $(cat /proc/"$(cat $w/proxy.pid)"/task/*/children)" ;;
    haproxy) pids=$(cat $w/haproxy.pid) ;;
  esac
  for p in $pids; do awk '{print $14 + $15}' /proc/$p/stat; done | awk '{t += $1} END {print t}'
}

# wrk URL CONNECTIONS PROXY -> "requests/s p99 proxy-CPU-microseconds-per-request"
# (the last is the proxy's own cost, which other work on a shared machine
# disturbs less than the rates)
run_wrk() {
  local out rps p99 n c0 c1
  c0=$(cpu_ticks "$3")
  out=$(wrk -t "$cores" -c "$2" -d "${secs}s" --latency "$1")
  c1=$(cpu_ticks "$3")
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  n=$(awk '/requests in/{print $1}' <<<"$out")
  echo "$rps $p99 $(awk -v t=$((c1 - c0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", t * 1e6 / hz / n}')"
}
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) { sub(/us$/,"",v); print v/1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v); print v } else { sub(/s$/,"",v); print v*1000 } }'; }

printf '%-26s %-8s %12s %10s %9s %9s %11s\n' scenario proxy req/s p99_ms rps/nginx p99/nginx cpu_us/req
scenario() { # NAME PATH CONNS SCHEME
  local name=$1 path=$2 c=$3 scheme=$4 proxy res
  local -A ports=([zaro]=8081 [nginx]=8082 [haproxy]=8083) rps p99 cpu
  if [ "$scheme" = https ]; then ports=([zaro]=8444 [nginx]=8445 [haproxy]=8446); fi
  for proxy in nginx zaro haproxy; do
    read -r rps[$proxy] p99[$proxy] cpu[$proxy] <<<"$(run_wrk "$scheme://bench.test:${ports[$proxy]}$path" "$c" $proxy)"
    p99[$proxy]=$(to_ms "${p99[$proxy]}")
  done
  for proxy in zaro nginx haproxy; do
    awk -v n="$name" -v p=$proxy -v r="${rps[$proxy]}" -v l="${p99[$proxy]}" -v nr="${rps[nginx]}" -v nl="${p99[nginx]}" \
      -v u="${cpu[$proxy]}" 'BEGIN{printf "%-26s %-8s %12.0f %10.2f %9.2f %9.2f %11s\n", n, p, r, l, r/nr, l/nl, u}'
  done
}
scenario "small, 64 conns" /small 64 http
scenario "small, 512 conns" /small 512 http
scenario "1 MiB, 64 conns" /files/big 64 http
scenario "small HTTPS, 64 conns" /small 64 https

for proxy in zaro nginx; do
  port=8444
  [ $proxy = nginx ] && port=8445
  c0=$(cpu_ticks $proxy)
  out=$(h2load -n "$h2n" -c 16 -m 10 -t "$cores" "https://bench.test:$port/small" 2>&1)
  c1=$(cpu_ticks $proxy)
  printf 'h2load h2 %-8s %s cpu_us/req %s\n' "$proxy" "$(grep -E '^finished in' <<<"$out")" \
    "$(awk -v t=$((c1 - c0)) -v n="$h2n" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", t * 1e6 / hz / n}')"
done

# 10,000 idle connections held by one client over ten source addresses
# (within the proxy's 30 s limit for a request), against a fresh proxy so
# the loads above do not count: its peak memory and threads then, and the
# time a new client waits for its reply.
kill $zpid
wait $zpid 2>/dev/null || true
zaro ingress serve --http-port 8081 --https-port 8444 >$w/zaro.log 2>&1 &
zpid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://bench.test:8081/small && break; sleep 0.1; done
rm -f $w/idle.ready
python3 - "$w/idle.ready" <<'PY' &
import resource, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(10000):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i % 10}", 0))
    s.connect(("127.0.0.1", 8081))
    held.append(s)
open(sys.argv[1], "w").close()
time.sleep(20)
PY
idle=$!
for _ in $(seq 200); do [ -e $w/idle.ready ] && break; sleep 0.1; done
sleep 1
awk '/^(VmRSS|VmHWM|Threads):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' /proc/$zpid/status |
  sed 's/^/idle 10000: /'
printf 'idle 10000: new request answered in %s s\n' "$(curl -s -o /dev/null -w '%{time_total}' http://bench.test:8081/small)"
kill $idle 2>/dev/null || true
wait $idle 2>/dev/null || true

kill $zpid
haproxy_pid=$(cat $w/haproxy.pid); kill "$haproxy_pid"
nginx -c $w/proxy.conf -s stop
nginx -c $w/backend.conf -s stop
