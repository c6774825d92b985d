# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

B=/run/bundles

setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/bbrun
  mkdir -p /srv/shop/config $B
  echo 'listen 80' >/srv/shop/config/site.conf
  cat >/srv/shop/zaro-compose.yaml <<'YAML'
name: shop
services:
  web:
    unit:
      exec: /bin/sleep 100000
containers:
  db:
    image: bbrun
    command: /bin/sleep 100000
YAML
  cd /srv/shop && zaro compose up >/dev/null
  wait_for_unit_active zaro-compose-shop-web.service
  wait_for_unit_active zaro-compose-shop-db.service
}

teardown_file() {
  cd /srv/shop && zaro compose down >/dev/null 2>&1 || true
}

@test "create --from-running packs a running stack: its container's image, native services, config; it imports back" {
  cd /srv/shop
  run zaro --no-color bundle create --from-running shop --include-config $B/shop
  assert_success
  assert_line '⚡ Creating bundle shop from running project shop'
  assert_line '⚡ Creating bundle shop from zaro-compose.yaml'
  assert_line '  ✓ config/site.conf'
  run zipinfo -1 $B/shop.zbundle
  assert_output 'compose.json
images/db.tar.gz
config/site.conf
bundle.json'
  run python3 - $B/shop.zbundle <<'PY'
import hashlib, io, json, sys, tarfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
m = json.loads(z.read("bundle.json"))
tar = z.read("images/db.tar.gz")
assert m["name"] == "shop" and m["services"]["web"]["image"] == "native", m
assert m["services"]["db"] == {"image": "bbrun", "image_tar": "images/db.tar.gz",
                               "sha256": hashlib.sha256(tar).hexdigest(), "size": len(tar)}, m
names = tarfile.open(fileobj=io.BytesIO(tar)).getnames()
assert "./bin/busybox" in names and "./bin/sleep" in names, names[:20]
PY
  assert_success
  run zaro --no-color bundle verify $B/shop.zbundle
  assert_success
  run zaro bundle import --name copy $B/shop.zbundle
  assert_success
  cmp /var/lib/zaro/images/bbrun/bin/busybox /var/lib/zaro/rootfs/copy/db/bin/busybox
  [ "$(readlink /var/lib/zaro/rootfs/copy/db/bin/sleep)" = busybox ]
  cmp /srv/shop/config/site.conf /var/lib/zaro/compose/copy/config/site.conf

  # The running project's own stack file comes before the working directory's.
  mkdir -p /var/lib/zaro/compose/shop
  sed 's/^name: shop/name: kept/' /srv/shop/zaro-compose.yaml >/var/lib/zaro/compose/shop/compose.yaml
  run zaro --no-color bundle create --from-running shop --name other $B/state
  assert_success
  assert_line '⚡ Creating bundle other from /var/lib/zaro/compose/shop/compose.yaml'
  rm -r /var/lib/zaro/compose/shop

  # An export of a running project does not warn.
  run zaro --no-color bundle export shop $B/exported
  assert_success
  refute_output --partial 'No running services found'
}

@test "create --from-running: no stack file found, a stopped stack, a hostile project name" {
  cd /
  run zaro bundle create --from-running shop $B/nofile
  assert_failure
  assert_output --partial 'cannot find compose file for project "shop" — use --from-compose instead'
  [ ! -e $B/nofile.zbundle ]
  run zaro bundle create --from-running '../../etc' $B/evil
  assert_failure
  [ ! -e $B/evil.zbundle ]

  cd /srv/shop
  systemctl stop zaro-compose-shop-web.service zaro-compose-shop-db.service
  systemctl reset-failed 'zaro-compose-shop-*' 2>/dev/null || true
  run zaro bundle create --from-running shop $B/stopped
  assert_failure
  assert_output --partial 'no running services found for project "shop"'
  [ ! -e $B/stopped.zbundle ]
}
