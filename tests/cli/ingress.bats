# sandbox: plain
# The route table commands, then one `ingress serve` on :80/:443 in front of
# an nginx echo backend and a WebSocket echo server.
load helpers
bats_require_minimum_version 1.5.0

FIX="$ZARO_SRC/tests/fixtures/ingress"
R=/etc/zaro/ingress/routes.json
T=/run/ingtest

routes_created_at_cleared() {
  sed -E 's/"created_at": "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"/"created_at": "X"/' "$R"
}

# curl against the proxy: HOST PATH [curl args...]
get() {
  local host=$1 path=$2
  shift 2
  curl -sS --max-time 10 --resolve "$host:80:127.0.0.1" "$@" "http://$host$path"
}

write_serve_routes() {
  cat >"$R" <<JSON
[
  {"name": "off", "hostname": "app.test", "path": "/off", "backend": "127.0.0.1:9", "tls": {}, "enabled": false},
  {"name": "api", "hostname": "app.test", "path": "/api", "path_match": "prefix", "backend": "127.0.0.1:9001",
   "tls": {"mode": "manual", "cert_file": "$T/app.crt", "key_file": "$T/app.key"}, "enabled": true},
  {"name": "status", "hostname": "app.test", "path": "/status", "path_match": "exact", "backend": "127.0.0.1:9001",
   "tls": {}, "enabled": true},
  {"name": "evil", "hostname": "app.test", "path": "/evil", "backend": "127.0.0.1:9001", "tls": {},
   "headers": {"X-Evil": "a\r\nX-Injected: 1"}, "enabled": true},
  {"name": "wss", "hostname": "app.test", "path": "/chat", "backend": "127.0.0.1:9100", "tls": {}, "enabled": true},
  {"name": "root", "hostname": "app.test", "backend": "127.0.0.1:9001", "tls": {},
   "headers": {"X-Route": "root", "X-Real-IP": "spoofed"}, "enabled": true},
  {"name": "down", "hostname": "down.test", "backend": "127.0.0.1:9", "tls": {}, "enabled": true},
  {"name": "invalid", "hostname": "invalid.test", "backend": "a b:80", "tls": {}, "enabled": true},
  {"name": "health", "hostname": "health.test", "backend": "[::1]:9001", "tls": {}, "enabled": true,
   "health_check": {"path": "/health", "interval": 0, "timeout": 0, "healthy_threshold": 1, "unhealthy_threshold": 1}},
  {"name": "v6", "hostname": "::1", "backend": "127.0.0.1:9001", "tls": {}, "enabled": true},
  {"name": "auto", "hostname": "auto.test", "backend": "127.0.0.1:9001", "tls": {"mode": "auto"}, "enabled": true},
  {"name": "ws", "hostname": "ws.test", "backend": "127.0.0.1:9100", "tls": {}, "enabled": true},
  {"name": "long", "hostname": "long.test", "backend": "127.0.0.1:9001", "tls": {}, "timeout": 4611686018427387904,
   "enabled": true},
  {"name": "longest", "hostname": "longest.test", "backend": "127.0.0.1:9001", "tls": {},
   "timeout": 9223372036854775807, "health_check": {"path": "/", "timeout": 9223372036854775807}, "enabled": true}
]
JSON
}

setup_file() {
  mkdir -p $T/files
  head -c 1048576 /dev/urandom >$T/files/big
  nginx -c "$FIX/nginx.conf"
  python3 "$FIX/ws.py" serve 9100 >$T/ws.log 2>&1 &
  echo $! >$T/ws.pid
  # A throwaway CA and a certificate for app.test.
  cd $T
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 1 \
    -subj /CN=ingress-test-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout app.key -out app.csr \
    -subj /CN=app.test 2>/dev/null
  printf 'subjectAltName=DNS:app.test\n' >san.ext
  openssl x509 -req -in app.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out app.crt -days 1 \
    -extfile san.ext 2>/dev/null
  printf '127.0.0.1 app.test ws.test auto.test\n' >>/etc/hosts
}

teardown_file() {
  [ -f $T/serve.pid ] && kill "$(cat $T/serve.pid)" 2>/dev/null
  kill "$(cat $T/ws.pid)" 2>/dev/null
  nginx -c "$FIX/nginx.conf" -s stop 2>/dev/null || true
}

start_proxy() {
  zaro ingress serve >$T/serve.out 2>$T/serve.err &
  echo $! >$T/serve.pid
  wait_until 50 grep -q 'Listening on :443 (HTTPS)' $T/serve.out
  wait_until 50 grep -q 'Listening on :80 (HTTP)' $T/serve.out
}

@test "create writes routes.json with its keys in order, empty ones left out, and no final newline" {
  run zaro ingress list
  assert_success
  assert_output --partial 'No ingress routes configured.'
  zaro ingress create --name web --hostname app.test --backend 10.0.0.5:8080
  zaro ingress create --name api --hostname app.test --path /api --backend web:8080 --timeout 0 \
    --tls manual --cert /c.pem --key /k.pem
  run --separate-stderr zaro --no-color ingress create --name auto --hostname auto.test --backend '[::1]:80' --tls auto
  assert_success
  assert_output "$(printf '  ✓ Ingress route '"'auto'"' created.\n     auto.test → [::1]:80\n     TLS: auto')"
  run routes_created_at_cleared
  assert_output "$(cat "$FIX/routes.golden.json")"
  [ "$(tail -c 1 $R)" = "]" ]
  [ "$(stat -c %a $R)" = 644 ]

  run zaro --no-color ingress list
  assert_line --index 1 --regexp '^web +app\.test +/ +10\.0\.0\.5:8080 +- +yes +[0-9-]+ [0-9:]+$'
  assert_line --index 2 --regexp '^api +app\.test +/api +web:8080 +manual +yes '
  run zaro ingress list -o json
  assert_line '    "backend": "10.0.0.5:8080",'

  # Both routes named web go; the table ends as "[]".
  zaro ingress create --name dup --hostname x --backend a:1
  run zaro ingress delete dup
  assert_output --partial "Ingress route 'dup' deleted."
  zaro ingress delete --name web
  zaro ingress rm api
  zaro ingress delete auto
  [ "$(cat $R)" = "[]" ]
}

@test "create, delete and list refuse bad input and never lose a table they cannot read" {
  local cases=(
    "create --name a --hostname h|--name, --hostname, and --backend are required"
    "delete|--name is required"
    "delete --name ghost|route \"ghost\" not found"
    "create --name t --hostname h --backend b:1 --timeout 86401|invalid argument \"86401\" for \"--timeout\" flag: must be between 0 and 86400"
    "create --name t --hostname h --backend b:1 --timeout 4611686018427387904|invalid argument \"4611686018427387904\" for \"--timeout\" flag: must be between 0 and 86400"
  )
  for c in "${cases[@]}"; do
    run zaro ingress ${c%%|*}
    assert_failure
    assert_line "Error: ${c#*|}"
  done
  zaro ingress create --name a --hostname h --backend b:1
  run zaro ingress create --name a --hostname h2 --backend c:1
  assert_failure
  assert_line 'Error: route "a" already exists — delete it first'

  # A broken table stays as it is: create, delete and list fail with its
  # reason, naming the route that is wrong (by its place when it has no name).
  local broken=(
    '[{"name": "keep", "hostname": |invalid JSON: '
    '[{"name": "ok", "backend": "b:1"}, {"name": "bad", "timeout": "x"}]|route "bad": timeout: '
    '[{"name": "ok"}, 7]|route #2: '
  )
  for c in "${broken[@]}"; do
    printf '%s' "${c%%|*}" >$R
    cp $R $T.broken
    run zaro ingress create --name b --hostname h --backend b:1
    assert_failure
    assert_line --partial "${c#*|}"
    for cmd in "delete keep" "list" "ls"; do
      run zaro ingress $cmd
      assert_failure
      assert_line --partial "Error: failed to load routes: ${c#*|}"
      refute_output --partial 'No ingress routes configured.'
    done
    cmp $R $T.broken
  done
  rm -f $R $T.broken
  # Only a missing table lists as empty.
  run zaro ingress list
  assert_success
  assert_output --partial 'No ingress routes configured.'
}

@test "parallel creates all land in the table" {
  for i in $(seq 1 20); do
    zaro ingress create --name "r$i" --hostname h --backend "b:$i" >/dev/null &
  done
  wait
  run zaro --no-color ingress list
  assert_equal "$(grep -c '^r[0-9]' <<<"$output")" 20
  rm -f $R
}

@test "a backend without a port is a workload name: unknown ones stay as written, with port 80" {
  zaro ingress create --name a --hostname h --backend web
  zaro ingress create --name b --hostname h --backend 'a:b:c'
  run grep '"backend"' $R
  assert_line --index 0 '    "backend": "web:80",'
  assert_line --index 1 '    "backend": "a:b:c",'
  rm -f $R
}

@test "serve routes by host and path, strips prefixes and forwards the client's headers" {
  write_serve_routes
  start_proxy
  grep -q 'Warning: route "evil" skipped' $T/serve.err
  grep -q '  Routes: 13$' $T/serve.out
  # host, path, first line of the backend's answer
  local cases=(
    "app.test|/api/users?x=1|GET /users?x=1 HTTP/1.1"
    "app.test|/api|GET / HTTP/1.1"
    "app.test|/apiary|GET /ary HTTP/1.1"
    "app.test|/status|GET /status HTTP/1.1"
    "app.test|/status/x|GET /status/x HTTP/1.1"
    "app.test|/off|GET /off HTTP/1.1"
    "app.test|/evil|GET /evil HTTP/1.1"
    "app.test:80|/a%2Fb|GET /a%2Fb HTTP/1.1"
    "APP.TEST|/|No route matched"
    "nope.test|/|No route matched"
    "invalid.test|/|Invalid backend"
    "long.test|/l|GET /l HTTP/1.1"
    "longest.test|/l|GET /l HTTP/1.1"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r host path want <<<"$c"
    run curl -sS --max-time 10 -H "Host: $host" "http://127.0.0.1$path"
    assert_line --index 0 "$want"
  done
  run get app.test /x -H 'X-Forwarded-For: 192.0.2.7' -H 'Connection: X-Secret' -H 'X-Secret: s'
  assert_line 'host=app.test'
  assert_line 'xff=192.0.2.7, 127.0.0.1'
  assert_line 'xri=127.0.0.1'
  assert_line 'xfh=app.test'
  assert_line 'xfp=http'
  assert_line 'route=root'
  assert_line 'secret='
  run get app.test /evil
  assert_line 'evil='
  run get app.test /x -X POST --data-binary hello
  assert_line 'POST /x HTTP/1.1'
  assert_line 'length=5'
}

@test "serve answers its own errors as plain text and refuses ambiguous framing" {
  run curl -sS -i --max-time 10 -H 'Host: down.test' http://127.0.0.1/
  assert_line --index 0 --partial '502 Bad Gateway'
  assert_line --partial 'X-Content-Type-Options: nosniff'
  assert_line --partial 'Content-Type: text/plain; charset=utf-8'
  assert_line --regexp '^Backend error: dial tcp 127\.0\.0\.1:9: connect: connection refused'
  run bash -c "printf 'POST /x HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' |
    timeout 5 curl -sS telnet://127.0.0.1:80"
  assert_line --index 0 --partial '400 Bad Request'
}

@test "serve refuses a chunked body whose size line or trailer never ends, within a few MiB" {
  local pid kind rss grown
  pid=$(cat $T/serve.pid)
  for kind in ext trailer; do
    echo 5 >"/proc/$pid/clear_refs"  # VmHWM starts again from VmRSS
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    run "$ZARO_SRC/tests/fakes/http-flood" frame 80 / $kind $((64 << 20)) 'Host: app.test'
    assert_output 400
    grown=$(( $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status") - rss ))
    echo "$kind: grew by $grown KiB"
    (( grown < 4 << 10 ))
  done
}

@test "serve keeps client and backend connections alive and streams large bodies" {
  run curl -sS -v --max-time 10 --resolve app.test:80:127.0.0.1 http://app.test/a http://app.test/b http://app.test/c
  assert_equal "$(grep -c 'Re-using existing connection' <<<"$output")" 2
  # The backend saw one connection for all three.
  assert_equal "$(grep '^conn=' <<<"$output" | sort -u | wc -l)" 1
  get app.test /files/big -o $T/big.out
  cmp $T/files/big $T/big.out
  # Large bodies bypass the proxy's buffers; both connections stay usable
  # after one, and the next body on them comes whole and alone.
  run curl -sS -v --max-time 10 --resolve app.test:80:127.0.0.1 http://app.test/files/big -o $T/big1.out \
    http://app.test/files/big -o $T/big2.out http://app.test/a
  assert_equal "$(grep -c 'Re-using existing connection' <<<"$output")" 2
  assert_line 'GET /a HTTP/1.1'
  cmp $T/files/big $T/big1.out
  cmp $T/files/big $T/big2.out
}

@test "serve relays small and large replies without a pipe per reply" {
  head -c 812 /dev/urandom >$T/files/page
  local pid small=() big=() i
  pid=$(cat $T/serve.pid)
  for i in $(seq 40); do small+=(http://app.test/files/page -o $T/page.$i); done
  for i in $(seq 4); do big+=(http://app.test/files/big -o $T/big.$i); done
  traced "$pid" $T/relay.trace -c -e trace=pipe2,splice -- \
    curl -sS --max-time 20 --resolve app.test:80:127.0.0.1 "${small[@]}" "${big[@]}"
  for i in $(seq 40); do cmp $T/files/page $T/page.$i; done
  for i in $(seq 4); do cmp $T/files/big $T/big.$i; done
  # A pipe and two splices per reply before, small ones included.
  assert_equal "$(calls $T/relay.trace pipe2)" 0
  assert_equal "$(calls $T/relay.trace splice)" 0
}

@test "serve speaks HTTPS with certificates by server name, HTTP/2 by ALPN" {
  run curl -sS --max-time 10 --http2 --cacert $T/ca.crt --resolve app.test:443:127.0.0.1 -w '%{http_version}\n' \
    https://app.test/api/x
  assert_line 'GET /x HTTP/1.1'
  assert_line 'xfp=https'
  assert_line --index -1 2
  run curl -sS --max-time 10 --http1.1 --cacert $T/ca.crt -w '%{http_version}\n' https://app.test/api/x
  assert_line --index -1 1.1
  run curl -sS --max-time 10 --http2 --cacert $T/ca.crt --data-binary hello https://app.test/api/x
  assert_line 'POST /x HTTP/1.1'
  assert_line 'length=5'
  # A route without TLS settings is served over HTTPS for a host with a certificate.
  run curl -sS --max-time 10 --cacert $T/ca.crt https://app.test/status
  assert_line 'GET /status HTTP/1.1'
  # Cookies split over fields go out as one, in order; the next request
  # carries none of them.
  run nghttp -H 'cookie: a=1' -H 'x-route: r' -H 'cookie: b=2' https://app.test/api/x
  assert_line 'cookie=a=1; b=2'
  assert_line 'route=r'
  assert_line 'xfh=app.test'
  run nghttp https://app.test/api/x
  assert_line 'cookie='
  assert_line 'route='
  # Several streams on one connection.
  run nghttp -nv https://app.test/a https://app.test/b https://app.test/c
  assert_equal "$(grep -c 'recv HEADERS frame' <<<"$output")" 3
  assert_equal "$(grep -c 'Connected' <<<"$output")" 1
  nghttp https://app.test/files/big 2>/dev/null | cmp - $T/files/big

  run bash -c "openssl s_client -connect 127.0.0.1:443 -servername app.test -CAfile $T/ca.crt </dev/null 2>&1"
  assert_line --partial 'Verify return code: 0 (ok)'
  for name in '' auto.test unknown.test; do
    run bash -c "openssl s_client -connect 127.0.0.1:443 ${name:+-servername $name} </dev/null 2>&1"
    assert_failure
    refute_output --partial 'BEGIN CERTIFICATE'
  done
}

@test "serve tunnels WebSocket connections, bytes sent early included" {
  run python3 "$FIX/ws.py" echo ws://ws.test/chat hello
  assert_success
  assert_output hello
  SSL_CERT_FILE=$T/ca.crt run python3 "$FIX/ws.py" echo wss://app.test/chat secure
  assert_success
  assert_output secure
  run python3 "$FIX/ws.py" eager ws.test 80
  assert_success
  assert_line --index 0 'HTTP/1.1 101 Switching Protocols'
  assert_line --index 1 'early bird'
}

@test "serve over IPv6: client address and bracketed Host" {
  run curl -sS -g --max-time 10 'http://[::1]/six'
  assert_line 'GET /six HTTP/1.1'
  assert_line 'host=[::1]'
  assert_line 'xri=::1'
  assert_line 'xff=::1'
  run curl -sS -g --max-time 10 -H 'Host: [::1]:80' 'http://[::1]:80/six'
  assert_line 'GET /six HTTP/1.1'
}

@test "status reports the routes and the running proxy" {
  run zaro --no-color ingress status
  assert_line '  Routes:   14 configured'
  assert_line '  Proxy:    running (foreground)'
  assert_line '    ○ app.test/off → 127.0.0.1:9'
  assert_line '    ● ws.test/ → 127.0.0.1:9100'
}

@test "serve reloads on ingress reload and when the file changes, keeping routes over a broken file" {
  run zaro ingress reload
  assert_success
  assert_output 'Reload signal sent.'
  wait_until 50 grep -q 'Routes reloaded: 13 routes' $T/serve.out
  zaro ingress create --name new --hostname new.test --backend 127.0.0.1:9001
  wait_until 60 grep -q 'Routes reloaded: 14 routes' $T/serve.out
  run get new.test /fresh
  assert_line 'GET /fresh HTTP/1.1'
  # A broken file keeps the routes; the repaired one is picked up.
  cp $R $T/good.json
  printf '[' >$R
  sleep 2.5
  run get new.test /still
  assert_line 'GET /still HTTP/1.1'
  local n
  n=$(grep -c 'Routes reloaded' $T/serve.out)
  cp $T/good.json $R
  wait_until 60 bash -c "[ \$(grep -c 'Routes reloaded' $T/serve.out) -gt $n ]"
  zaro ingress delete new
  wait_until 60 bash -c "tail -n 1 $T/serve.out | grep -q 'Routes reloaded: 13 routes'"
  run get new.test /gone
  assert_output 'No route matched'
}

@test "a backend failing its health check gets 503 until it passes again" {
  run get health.test /h
  assert_line 'GET /h HTTP/1.1'
  touch $T/down
  wait_until 300 bash -c "curl -s -H 'Host: health.test' http://127.0.0.1/h | grep -qx 'Backend unhealthy'"
  run curl -sS -i -H 'Host: health.test' http://127.0.0.1/h
  assert_line --index 0 --partial '503 Service Unavailable'
  rm $T/down
  wait_until 300 bash -c "curl -s -H 'Host: health.test' http://127.0.0.1/h | grep -q '^GET /h'"
}

@test "reload signals only a running proxy" {
  kill "$(cat $T/serve.pid)"
  wait "$(cat $T/serve.pid)" 2>/dev/null || true
  run zaro ingress reload
  assert_failure
  assert_line 'Error: no ingress proxy is running'
  # A pid file naming some other process: it is left alone.
  sleep 60 &
  echo $! >/run/zaro/ingress.pid
  run zaro ingress reload
  assert_failure
  kill -0 $!
  kill $!
  # Found again through flags between the command words.
  zaro ingress --timeout 5 serve --http-port 8080 --https-port 8443 >$T/second.out 2>&1 &
  wait_until 50 grep -q 'Ingress proxy running' $T/second.out
  run zaro ingress reload
  assert_output 'Reload signal sent.'
  wait_until 50 grep -q 'Routes reloaded' $T/second.out
  kill $!
}

@test "routes match the normalised path, framing in doubt is 400, upgrades tunnel only after a 101" {
  cat >"$R" <<JSON
[
  {"name": "admin", "hostname": "norm.test", "path": "/admin", "backend": "127.0.0.1:9001", "tls": {},
   "headers": {"X-Route": "admin"}, "enabled": true},
  {"name": "up", "hostname": "norm.test", "path": "/up", "path_match": "exact", "backend": "127.0.0.1:9001",
   "tls": {}, "headers": {"X-Route": "up"}, "enabled": true},
  {"name": "rest", "hostname": "norm.test", "path": "/x", "backend": "127.0.0.1:9001", "tls": {},
   "headers": {"X-Route": "rest"}, "enabled": true}
]
JSON
  # Started from a copy that is replaced under it below.
  cp "$(command -v zaro)" $T/zaro
  $T/zaro ingress serve --http-port 8180 --https-port 8543 >$T/norm.out 2>&1 &
  local pid=$!
  wait_until 50 grep -q 'Ingress proxy running' $T/norm.out

  # path as sent | route | first line at the backend ("-" when the proxy answers)
  local cases=(
    "/x/../admin/a|admin|GET /a HTTP/1.1"
    "//admin/a|admin|GET /a HTTP/1.1"
    "/x/%2e%2e/admin/a|admin|GET /a HTTP/1.1"
    "/x/%2E%2E//admin//a/./b|admin|GET /a/b HTTP/1.1"
    "/x/y/%2e/z|rest|GET /y/z HTTP/1.1"
    "/../admin|-|Bad Request"
    "/x/%2e%2e/%2e%2e/admin|-|Bad Request"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r path route want <<<"$c"
    run curl -sS --path-as-is --max-time 10 -H 'Host: norm.test' "http://127.0.0.1:8180$path"
    assert_line --index 0 "$want"
    [ "$route" = - ] || assert_line "route=$route"
  done

  # Framing in doubt: 400 from the proxy, never routed.
  local framing=(
    'GET /x HTTP/1.1\r\nHost: norm.test\r\nHost: other.test\r\n\r\n'
    'GET /x HTTP/1.1\r\n\r\n'
    'POST /x HTTP/1.1\r\nHost: norm.test\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n'
    'POST /x HTTP/1.1\r\nHost: norm.test\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\nab\r\n0\r\n\r\n'
  )
  for rq in "${framing[@]}"; do
    run bash -c "printf '$rq' | timeout 5 curl -sS telnet://127.0.0.1:8180"
    assert_line --index 0 --partial '400 Bad Request'
    refute_output --partial 'route='
  done

  # A backend that answers an upgrade with 200: no tunnel, so the request
  # pipelined behind it is routed like any other (no route: 502).
  run bash -c "printf 'GET /up HTTP/1.1\r\nHost: norm.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET /admin/secret HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n' |
    timeout 5 curl -sS telnet://127.0.0.1:8180"
  assert_line --index 0 --partial '200 OK'
  assert_line 'route=up'
  assert_line 'No route matched'
  refute_output --partial 'GET /admin/secret'

  # The program file replaced under the running proxy: reload still finds it.
  wait_until 50 grep -q 'Routes reloaded' $T/norm.out
  local n
  n=$(grep -c 'Routes reloaded' $T/norm.out)
  cp $T/zaro $T/zaro.new
  mv $T/zaro.new $T/zaro
  run $T/zaro ingress reload
  assert_success
  assert_output 'Reload signal sent.'
  wait_until 50 bash -c "[ \$(grep -c 'Routes reloaded: 3 routes' $T/norm.out) -gt $n ]"
  kill $pid
}
