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

@test "a stack removes only the volumes it made, once no other stack uses them" {
  local s
  for s in va vb; do
    mkdir -p /srv/$s
    printf '%s\n' "name: $s" 'services:' '  s:' '    unit:' '      exec: /bin/sleep 100000' 'volumes:' '  shared: {}' \
      >/srv/$s/zaro-compose.yaml
  done
  local rows=/var/lib/zaro/volumes/shared/rows
  mkdir -p /var/lib/zaro/volumes && chmod 755 /var/lib/zaro/volumes  # as an older run left it
  cd /srv/va && zaro compose up >/dev/null
  # Containers write set-id files into their volumes: no host user reaches them.
  [ "$(stat -c %a /var/lib/zaro/volumes)" = 700 ]
  echo live >$rows
  # vb was never up: a's live volume is not its to remove.
  cd /srv/vb && run zaro --no-color compose down --volumes
  assert_success
  assert_line "  ! shared (kept: made by stack va)"
  [ -f $rows ]
  zaro compose up >/dev/null
  cd /srv/va && run zaro --no-color compose down --volumes
  assert_success
  assert_line "  ! shared (kept: in use by stack vb)"
  cd /srv/vb && run zaro --no-color compose down --volumes
  assert_line "  ! shared (kept: made by stack va)"
  [ -f $rows ]
  # Its maker removes it once no stack uses it.
  cd /srv/va && run zaro --no-color compose down --volumes
  assert_success
  assert_line "  ✓ shared"
  [ ! -e /var/lib/zaro/volumes/shared ]

  # A directory no stack made here (an earlier version's, one made by hand) stays.
  mkdir /var/lib/zaro/volumes/shared
  echo old >$rows
  zaro compose up >/dev/null
  run zaro --no-color compose down --volumes
  assert_success
  assert_line "  ! shared (kept: stack va did not make it)"
  [ -f $rows ]
  rm -r /var/lib/zaro/volumes/shared

  # A mount inside is never crossed, and the volume left is the command's failure.
  zaro compose up >/dev/null
  mkdir -p /srv/hostdata /var/lib/zaro/volumes/shared/m
  echo host >/srv/hostdata/f
  mount --bind /srv/hostdata /var/lib/zaro/volumes/shared/m
  run zaro --no-color compose down --volumes
  assert_failure
  assert_line "Error: stack va is down, but not removed: volume shared"
  [ -f /srv/hostdata/f ]
  umount /var/lib/zaro/volumes/shared/m
  run zaro --no-color compose down --volumes
  assert_success
  assert_line "  ✓ shared"
  [ ! -e /var/lib/zaro/volumes/shared ]
}

@test "stack volumes never reach a named volume or its files" {
  zaro volume create --name pg --size 20M >/dev/null
  zaro volume create --name plain >/dev/null
  echo row >/var/lib/zaro/volumes/plain/rows
  mkdir -p /srv/nv && cd /srv/nv
  local v before
  before=$(ls -la /var/lib/zaro/volumes /var/lib/zaro/volumes/plain | md5sum)
  for v in pg.img plain.json plain pg; do
    printf 'name: nv\nvolumes:\n  %s: {}\n' "$v" >zaro-compose.yaml
    run zaro compose down --volumes
    assert_failure
    assert_output --partial "nothing was removed"
    if [[ $v == *.* ]]; then
      run zaro compose up
      assert_failure
      assert_line --index 0 "Error: volume \"$v\": names ending in .${v#*.} are the images and records of named volumes"
    fi
  done
  [ "$(ls -la /var/lib/zaro/volumes /var/lib/zaro/volumes/plain | md5sum)" = "$before" ]
  mountpoint -q /var/lib/zaro/volumes/pg
  [ -f /var/lib/zaro/volumes/plain/rows ]
  zaro volume delete pg >/dev/null
  zaro volume delete plain >/dev/null
}

@test "bridges are owned like units: a colliding up is refused, down skips the other stack's bridge" {
  local c owner onet other onet2 b
  # The short form and the long: both pairs map to one bridge.
  for c in "p-q r p q-r" "s-ab ab-cdefghijk s ab-ab-cdefghijk"; do
    read -r owner onet other onet2 <<<"$c"
    mkdir -p /srv/br-$owner /srv/br-$other
    printf 'name: %s\nnetworks:\n  %s: {subnet: 10.78.0.1/24}\n' "$owner" "$onet" >/srv/br-$owner/zaro-compose.yaml
    printf 'name: %s\nnetworks:\n  %s: {}\n' "$other" "$onet2" >/srv/br-$other/zaro-compose.yaml
    cd /srv/br-$owner
    b=$(zaro --no-color compose up | sed -n 's/.*(bridge: \([^,]*\),.*/\1/p')
    [ -n "$b" ]
    cd /srv/br-$other
    run zaro --no-color compose down
    assert_success
    assert_line "  ! $onet2 (bridge $b kept: it belongs to stack $owner)"
    run zaro compose up
    assert_failure
    assert_line --index 0 "Error: bridge $b belongs to stack $owner: a network name of $other and of $owner map to the same bridge; rename the network or the stack"
    [ ! -e /etc/systemd/system/zaro-compose-$other.target ]
    ip -o addr show dev "$b" | grep -q 10.78.0.1/24
    cd /srv/br-$owner && run zaro --no-color compose down
    assert_line "  ✓ $onet (bridge $b)"
    run ip link show dev "$b"
    assert_failure
    cd /srv/br-$other && run zaro --no-color compose down
    assert_line "  ! $onet2 (bridge $b not found or already removed)"
  done

  # No record (an earlier version's, or made by hand): a bridge the units of
  # a stack attach to is that stack's; one no stack attaches to is nobody's.
  local unit=/etc/systemd/system/zaro-compose-p-q-x.service
  ip link add zc-p-q-r type bridge
  printf '%s\n' '[Unit]' 'PartOf=zaro-compose-p-q.target' '[Service]' \
    'ExecStart=/usr/bin/systemd-nspawn --machine=x --network-bridge=zc-p-q-r' >$unit
  cd /srv/br-p
  run zaro compose up
  assert_failure
  assert_line --index 0 --partial "Error: bridge zc-p-q-r belongs to stack p-q"
  run zaro --no-color compose down
  assert_line "  ! q-r (bridge zc-p-q-r kept: it belongs to stack p-q)"
  cd /srv/br-p-q && run zaro --no-color compose down
  assert_line "  ✓ r (bridge zc-p-q-r)"
  rm $unit
  ip link add zc-p-q-r type bridge
  cd /srv/br-p && zaro compose up >/dev/null
  run zaro --no-color compose down
  assert_success
  assert_line "  ! q-r (bridge zc-p-q-r kept: stack p did not make it)"
  ip link del dev zc-p-q-r
}

@test "parallel ups and downs lose no record: only the maker removes a shared volume, once every stack is down" {
  local i
  for i in $(seq 1 10); do
    mkdir -p /srv/par$i
    printf 'name: par%s\nnetworks:\n  n: {}\nvolumes:\n  pool: {}\n' "$i" >/srv/par$i/zaro-compose.yaml
  done
  for i in $(seq 1 10); do (cd /srv/par$i && zaro compose up >/dev/null 2>&1) & done
  wait
  local rec=/var/lib/zaro/stacks/owners.json
  for i in $(seq 1 10); do
    [ "$(jq -r --arg b "zc-par$i-n" '.bridges[$b]' $rec)" = "par$i" ]
    ip link show dev zc-par$i-n >/dev/null
  done
  [ "$(jq '.volumes.pool.stacks | length' $rec)" = 10 ]
  local maker
  maker=$(jq -r '.volumes.pool.creator' $rec)
  for i in $(seq 1 10); do (cd /srv/par$i && zaro compose down --volumes >/dev/null 2>&1) & done
  wait
  [ "$(jq '.bridges | length' $rec)" = 0 ]
  run ip -br link show type bridge
  refute_output --partial zc-par
  # The maker went down before the last user, or was the last: either way
  # the directory goes with the maker's next down, and with nothing before.
  if [ -d /var/lib/zaro/volumes/pool ]; then
    [ "$(jq '.volumes.pool.stacks | length' $rec)" = 0 ]
    cd /srv/$maker && zaro compose down --volumes >/dev/null
  fi
  [ ! -e /var/lib/zaro/volumes/pool ]
  [ "$(jq '.volumes | length' $rec)" = 0 ]
}
