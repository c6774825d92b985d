# sandbox: systemd
load helpers

setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  # nspawn locks the tree it runs on: each stack container gets an image of its own.
  make_busybox_rootfs /var/lib/zaro/images/bbdb
  mkdir -p /srv/shop
  cat >/srv/shop/zaro-compose.yaml <<'YAML'
name: shop
services:
  web:
    unit:
      exec: /bin/sh -c 'echo hello-from-web %n; exec sleep 100000'
    environment:
      GREETING: "a b"
containers:
  db:
    image: bbdb
    networks: [front]
    volumes: [data:/data]
    command: /bin/sleep 100000
networks:
  front:
    subnet: 10.77.0.1/24
volumes:
  data: {}
YAML
}

teardown_file() {
  cd /srv/shop && zaro compose down --volumes >/dev/null 2>&1 || true
}

@test "compose up, ps, top, stop/start/restart, logs, a second up and down --volumes on real units" {
  cd /srv/shop
  run zaro compose config --no-color
  assert_success
  assert_line "✓ Compose file is valid"

  run zaro compose up --no-color
  assert_success
  assert_line "  ✓ front (bridge: zc-shop-front, subnet: 10.77.0.1/24)"
  assert_line "  ✓ data → /var/lib/zaro/volumes/data"
  assert_line "⚡ Stack shop is up with 2 service(s)"
  run systemd-analyze verify /etc/systemd/system/zaro-compose-shop.target \
    /etc/systemd/system/zaro-compose-shop-web.service /etc/systemd/system/zaro-compose-shop-db.service
  assert_success
  wait_for_unit_active zaro-compose-shop-web.service
  wait_for_unit_active zaro-compose-shop-db.service
  run ip -o addr show dev zc-shop-front
  assert_output --partial "10.77.0.1/24"
  run ip -o link show zc-shop-front
  assert_output --partial ",UP"
  [ -d /var/lib/zaro/volumes/data ]
  # The environment value reached systemd as one assignment with its blank.
  run systemctl show -p Environment zaro-compose-shop-web.service
  assert_output 'Environment="GREETING=a b"'

  run zaro compose ps --no-color
  assert_success
  assert_line --regexp '^db +running +[0-9]+ +'
  assert_line --regexp '^web +running +[0-9]+ +'
  run zaro compose top --no-color
  assert_success
  assert_line --regexp '^web +running +'

  local pid
  pid=$(systemctl show -p MainPID --value zaro-compose-shop-web.service)
  run zaro compose up --no-color
  assert_success
  [ "$(systemctl show -p MainPID --value zaro-compose-shop-web.service)" = "$pid" ]

  wait_until 300 sh -c "journalctl --no-pager -u zaro-compose-shop-web.service | grep -q hello-from-web"
  run zaro compose logs web
  assert_success
  # %n is doubled in the unit, so the text reaches the program as written.
  assert_output --partial "hello-from-web %n"

  run zaro compose stop --no-color
  assert_success
  assert_output "Stopping stack shop... done"
  run systemctl is-active zaro-compose-shop-web.service
  assert_output inactive
  run zaro compose start --no-color
  assert_success
  wait_for_unit_active zaro-compose-shop-web.service
  run zaro compose restart --no-color
  assert_success
  wait_for_unit_active zaro-compose-shop-db.service

  run zaro compose down --volumes --no-color
  assert_success
  assert_line "  ✓ front (bridge zc-shop-front)"
  assert_line "⚡ Stack shop has been torn down"
  [ ! -e /etc/systemd/system/zaro-compose-shop-web.service ]
  [ ! -e /etc/systemd/system/zaro-compose-shop-db.service ]
  [ ! -e /etc/systemd/system/zaro-compose-shop.target ]
  [ ! -e /var/lib/zaro/volumes/data ]
  run ip link show zc-shop-front
  assert_failure
}

@test "compose exec passes the container and command to machinectl; native services only get hints" {
  cd /srv/shop
  mkdir -p "$BATS_TEST_TMPDIR/bin"
  cat >"$BATS_TEST_TMPDIR/bin/machinectl" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$BATS_TEST_TMPDIR/machinectl.args"
SH
  chmod +x "$BATS_TEST_TMPDIR/bin/machinectl"
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro compose exec db -- ls -la '$HOME'
  assert_success
  run cat "$BATS_TEST_TMPDIR/machinectl.args"
  assert_output "$(printf 'shell\ndb\nls\n-la\n$HOME')"
  run zaro compose exec --no-color web -- ls
  assert_success
  assert_line "Service web is a systemd unit: zaro-compose-shop-web.service"
  run zaro compose exec
  assert_failure
  assert_output --partial "specify a service name"
}

@test "hostile stack names and values are refused before any file or tool is touched" {
  mkdir -p "$BATS_TEST_TMPDIR/s" && cd "$BATS_TEST_TMPDIR/s"
  local before
  before=$(ls /etc/systemd/system /var/lib/zaro/volumes 2>/dev/null | md5sum)
  local y
  for y in 'name: ".."' 'name: "a/b"' 'name: "-x"' 'name: "a b"' 'name: "%h"' 'name: "$HOME"' \
    'volumes: {"..": {}}' 'services: {"../../etc/cron.d/x": {unit: {exec: /bin/true}}}' \
    'networks: {n: {subnet: "-x"}}' 'services: {a: {environment: {K: "v\nExecStartPre=/bin/false"}}}' \
    'containers: {c: {volumes: ["../../../etc:/e"]}}' 'services: {x: {}}
containers: {x: {}}'; do
    printf '%s\n' "$y" >zaro-compose.yaml
    run zaro compose up
    assert_failure
  done
  [ "$(ls /etc/systemd/system /var/lib/zaro/volumes 2>/dev/null | md5sum)" = "$before" ]
  echo 'name: p' >zaro-compose.yaml
  run zaro compose logs '../x'
  assert_failure
  assert_output --partial 'invalid name'
}

@test "stack units never cross: logs show the stack's own units, a colliding up is refused, down skips the other's unit" {
  mkdir -p /srv/a /srv/ab
  printf '%s\n' 'name: a' 'services:' '  x:' '    unit:' "      exec: /bin/sh -c 'echo from-stack-a; exec sleep 100000'" \
    >/srv/a/zaro-compose.yaml
  printf '%s\n' 'name: a-b' 'services:' '  c:' '    unit:' "      exec: /bin/sh -c 'echo from-stack-ab; exec sleep 100000'" \
    >/srv/ab/zaro-compose.yaml
  cd /srv/ab && run zaro compose up
  assert_success
  cd /srv/a && run zaro compose up
  assert_success
  wait_until 300 sh -c "journalctl --no-pager -u zaro-compose-a-b-c.service | grep -q from-stack-ab"
  wait_until 300 sh -c "journalctl --no-pager -u zaro-compose-a-x.service | grep -q from-stack-a"
  run zaro compose logs
  assert_success
  assert_output --partial "from-stack-a"
  refute_output --partial "from-stack-ab"

  # a's member b-c maps to a-b's unit zaro-compose-a-b-c.service.
  printf '%s\n' '  b-c:' '    unit:' '      exec: /bin/sleep 100000' >>/srv/a/zaro-compose.yaml
  local unit=/etc/systemd/system/zaro-compose-a-b-c.service target=/etc/systemd/system/zaro-compose-a.target
  local before target_before pid
  before=$(md5sum <$unit)
  target_before=$(md5sum <$target)
  pid=$(systemctl show -P MainPID zaro-compose-a-b-c.service)
  run zaro compose up
  assert_failure
  assert_line --index 0 "Error: unit zaro-compose-a-b-c.service belongs to stack a-b: a member name of a and of a-b map to the same unit; rename the member or the stack"
  [ "$(md5sum <$unit)" = "$before" ]
  [ "$(md5sum <$target)" = "$target_before" ]

  run zaro --no-color compose down
  assert_success
  assert_line "  Stopping b-c... skipped (zaro-compose-a-b-c.service belongs to stack a-b)"
  [ "$(md5sum <$unit)" = "$before" ]
  [ "$(systemctl show -P MainPID zaro-compose-a-b-c.service)" = "$pid" ]
  [ ! -e /etc/systemd/system/zaro-compose-a-x.service ]
  cd /srv/ab && run zaro compose down
  assert_success
  [ ! -e $unit ]
}

@test "values systemd refuses never reach a unit file" {
  mkdir -p "$BATS_TEST_TMPDIR/v" && cd "$BATS_TEST_TMPDIR/v"
  local y
  for y in 'services: {a: {}}' 'services: {a: {unit: {type: bogus, exec: /bin/true}}}' \
    'services: {a: {unit: {exec: /bin/true}, restart: sometimes}}'; do
    printf 'name: v\n%s\n' "$y" >zaro-compose.yaml
    run zaro compose up
    assert_failure
    [ ! -e /etc/systemd/system/zaro-compose-v-a.service ]
    [ ! -e /etc/systemd/system/zaro-compose-v.target ]
  done
  # Outside input is bounded before it is read: no endless read, no hang.
  run timeout 10 zaro compose -f /dev/zero config
  assert_failure
  assert_line --index 0 "Error: failed to read compose file /dev/zero: read /dev/zero: not a regular file"
  mkfifo fifo.yaml
  run timeout 10 zaro compose -f fifo.yaml config
  assert_failure
  assert_output --partial "not a regular file"
}
