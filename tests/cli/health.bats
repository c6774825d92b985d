# sandbox: plain
load helpers

FIX=$ZARO_SRC/tests/fixtures/deploy
CONF=/etc/zaro/health

setup_file() {
  mkdir -p /run/www
  echo ok >/run/www/healthz
  python3 -m http.server --bind 127.0.0.1 --directory /run/www 18081 >/dev/null 2>&1 &
  echo $! >/run/www.pid
  wait_until 100 curl -sf http://127.0.0.1:18081/healthz
}

teardown_file() {
  kill "$(cat /run/www.pid)" 2>/dev/null || true
}

setup() {
  rm -rf $CONF /var/lib/zaro/health
}

@test "health configure writes the daemon's files and shows what it stored" {
  run zaro --no-color health configure web --http /healthz
  assert_success
  assert_output "$(printf '✓ Health check configured for web\n\n  Check:        HTTP GET :8080/healthz\n  Interval:     30s\n  Retries:      3\n\n  Restart the health daemon to apply: systemctl restart zaro-healthd')"
  diff -u $FIX/web.yaml $CONF/web.yaml

  run zaro --no-color health configure db --tcp --port 5432 --interval 90s --timeout 2s --auto-restart --max-restarts 3 --disable
  assert_success
  assert_line "  Check:        TCP :5432"
  assert_line "  Interval:     1m30s"
  assert_line "  Auto-restart: enabled (max 3)"
  assert_line "  Status:       disabled"
  diff -u $FIX/db.yaml $CONF/db.yaml

  # Zero values are stored with their defaults, and shown as stored.
  run zaro --no-color health configure worker --exec 'pgrep -f worker' --retries 0 --interval 0s
  assert_success
  assert_line "  Check:        exec: pgrep -f worker"
  assert_line "  Interval:     30s"
  assert_line "  Retries:      3"
  run cat $CONF/worker.yaml
  assert_line "target: pgrep -f worker"
  assert_line "port: 8080"
  assert_line "retries: 3"

  # A second configure replaces the file whole.
  zaro health configure web --tcp --port 81
  run cat $CONF/web.yaml
  assert_line "type: tcp"
  refute_line --partial "healthz"
}

@test "health configure refuses bad requests and writes nothing" {
  local cases=(
    "web|specify a check type: --http <path>, --tcp, or --exec <command>"
    "web --exec ''|specify a check type: --http <path>, --tcp, or --exec <command>"
    "web --http /h --tcp|specify only one check type: --http, --tcp, or --exec"
    "web --tcp --port 0|healthd: TCP check requires port"
    "web --tcp --port 70000|invalid argument \"70000\" for \"--port\" flag: must be between 0 and 65535"
    "web --http @127.0.0.2:18090/|healthd: invalid HTTP path \"@127.0.0.2:18090/\": must begin with \"/\" and hold no blank or control character"
    "web --http /h --interval 30|invalid --interval: time: missing unit in duration \"30\""
    "web --http /h --timeout x|invalid --timeout: time: invalid duration \"x\""
    "../etc/x --http /h|invalid workload name: invalid name \"../etc/x\": must be alphanumeric with hyphens, underscores, or dots, starting with a letter or digit"
    "a/b --http /h|invalid workload name: invalid name \"a/b\": must be alphanumeric with hyphens, underscores, or dots, starting with a letter or digit"
  )
  local c
  for c in "${cases[@]}"; do
    eval "run zaro health configure ${c%%|*}"
    assert_failure
    assert_line "Error: ${c#*|}"
  done
  # A file larger than the readers take would be skipped by every one of them.
  run zaro health configure w1 --exec "true #$(head -c 70000 /dev/zero | tr '\0' x)"
  assert_failure
  assert_line --regexp '^Error: healthd: the configuration of "w1" would be 70[0-9]{3} bytes; at most 65536 are allowed$'
  [ ! -e $CONF ] || [ -z "$(ls -A $CONF)" ]
  run zaro health remove ../etc/passwd
  assert_failure
  [ -e /etc/passwd ]
}

@test "health list and remove" {
  run zaro --no-color health list
  assert_success
  assert_output "$(printf 'No health checks configured.\nRun: zaro health configure <workload> --http /healthz --interval 30s')"
  mkdir -p $CONF
  cp $FIX/web.yaml $FIX/db.yaml $CONF/
  printf 'workload: bad\ntype: http\ninterval: 30\n' >$CONF/bad.yaml
  run zaro --no-color health list
  assert_success
  assert_output "$(printf '%s\n' \
    'WORKLOAD  TYPE  TARGET         INTERVAL  RETRIES  AUTO-RESTART  ENABLED' \
    'db        tcp   port 5432      1m30s     3        yes (max 3)   no' \
    'web       http  :8080/healthz  30s       3        -             yes')"
  run zaro health ls -o json
  assert_success
  refute_output --partial $'\e'
  assert_line '    "auto-restart": "yes (max 3)",'
  run zaro --no-color health remove db
  assert_success
  assert_output "$(printf '✓ Health check removed for db\n  Restart the health daemon to apply: systemctl restart zaro-healthd')"
  [ ! -e $CONF/db.yaml ]
  run zaro health remove db
  assert_success
}

@test "health status reads the daemon's status file" {
  run zaro --no-color health status
  assert_success
  assert_output "$(printf 'No health status data available.\n  Is the health daemon running? systemctl status zaro-healthd')"
  mkdir -p /var/lib/zaro/health
  cp $FIX/statuses.json /var/lib/zaro/health/
  run zaro --no-color health status
  assert_success
  assert_line --index 0 --regexp '^WORKLOAD +STATUS +LAST CHECK +FAILS +RESTARTS +LAST ERROR$'
  assert_line --index 1 --regexp '^web +healthy +- +0/2 +0 +-$'
  assert_line --index 2 --regexp '^db +unhealthy +[0-9]+h[0-9]+m[0-9]+s ago +3/7 +1 +dial tcp 127.0.0.1:5432: refused!!!!!!!!$'
  assert_line --index 3 --regexp '^api +unhealthy +- +1/1 +0 +Get "http://127.0.0.1:8080/": timeout\.\.\.$'
  run zaro health status db -o json
  assert_success
  assert_output "$(printf '%s\n' '[' '  {' '    "workload": "db",' '    "healthy": false,' \
    '    "last_check": "2026-01-01T00:00:00Z",' '    "last_healthy": "2025-12-31T23:59:00Z",' \
    '    "consecutive_fails": 3,' '    "total_checks": 50,' '    "total_fails": 7,' '    "restart_count": 1,' \
    '    "last_error": "dial tcp 127.0.0.1:5432: refused!!!!!!!!",' '    "last_restart": "2025-12-31T23:59:30Z"' \
    '  }' ']')"
  run zaro health status web -o json
  refute_output --partial last_error
  run zaro health status -o yaml
  refute_output --partial $'\e'
  assert_line '  status: unhealthy'
  run zaro --no-color health status nobody -o json
  assert_output "$(printf 'No health status data available.\n  Is the health daemon running? systemctl status zaro-healthd')"
  echo '{}' >/var/lib/zaro/health/statuses.json
  run zaro health status
  assert_failure

  # A long error is cut at a character boundary: 36 bytes and a 3-byte character across byte 37.
  printf '[{"workload":"u","healthy":false,"last_error":"%s✗✗✗"}]' "$(printf 'e%.0s' {1..36})" \
    >/var/lib/zaro/health/statuses.json
  run zaro --no-color health status
  assert_success
  assert_line --index 1 --regexp "^u +unhealthy +- +0/0 +0 +e{36}\.\.\.$"
  # The daemon's file is read only when it is a regular file.
  rm /var/lib/zaro/health/statuses.json
  mkfifo /var/lib/zaro/health/statuses.json
  run timeout 10 zaro health status
  assert_failure
  assert_output --partial "not a regular file"
}

@test "health check runs the configured check once, now" {
  run zaro health check web
  assert_failure
  assert_line 'Error: no health check configured for "web"'
  assert_line '  Run: zaro health configure web --http /healthz'

  zaro health configure web --http /healthz --port 18081
  run zaro --no-color health check web
  assert_success
  assert_output "$(printf '⚡ Running http health check for web...\n  HTTP GET :18081/healthz\n\n  ✓ web is healthy')"

  zaro health configure web --http /missing --port 18081
  run zaro --no-color health check web
  assert_success
  assert_line "  ✗ web is unhealthy: HTTP 404 from http://127.0.0.1:18081/missing"

  zaro health configure db --tcp --port 18082
  run zaro --no-color health check db
  assert_line "  TCP connect :18082"
  assert_line "  ✗ db is unhealthy: dial tcp 127.0.0.1:18082: connect: connection refused"
  zaro health configure db --tcp --port 18081
  run zaro --no-color health check db
  assert_line "  ✓ db is healthy"

  zaro health configure job --exec 'test -e /run/www/healthz'
  run zaro --no-color health check job
  assert_line "  exec: test -e /run/www/healthz"
  assert_line "  ✓ job is healthy"
  rm /run/www/healthz
  run zaro --no-color health check job
  assert_line "  ✗ job is unhealthy: exit status 1"
  echo ok >/run/www/healthz

  # The check's timeout ends the command and what it started.
  zaro health configure slow --exec 'sleep 1000 & echo $! >/run/slow.pid; wait' --timeout 1s
  run timeout 30 zaro --no-color health check slow
  assert_success
  assert_line "  ✗ slow is unhealthy: timed out after 1s"
  local bg
  bg=$(cat /run/slow.pid)
  [ ! -e /proc/$bg ] || grep -q ') Z' /proc/$bg/stat
}
