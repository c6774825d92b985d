# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

MK="$ZARO_SRC/tests/fixtures/bundle/mkbundle.py"
T=/run/bundle-test

setup() {
  rm -rf $T /var/lib/zaro/rootfs /var/lib/zaro/compose /var/lib/zaro/images /etc/victim /srv/app /srv/linked
  mkdir -p $T /srv/app/config/nginx /var/lib/zaro/images/nginx_1.25/etc
  echo 'server {}' >/srv/app/config/nginx/site.conf
  echo 'x=1' >/srv/app/config/app.conf
  echo hello >/var/lib/zaro/images/nginx_1.25/etc/motd
  mkdir -p /var/lib/zaro/images/nginx_1.25/bin
  ln -s ../etc/motd /var/lib/zaro/images/nginx_1.25/bin/motd-link
  cat >/srv/app/web.yaml <<'YAML'
version: "1"
services:
  worker:
    unit:
      exec: /bin/true
containers:
  web:
    image: nginx:1.25
    ports: ["8080:80"]
  ghost:
    image: missing:1
YAML
}

mkbundle() { python3 "$MK" "$1" "$2"; }

@test "create, inspect, verify, import and export round-trip a stack" {
  run zaro --no-color bundle create --from-compose /srv/app/web.yaml --include-config --arch 'amd64, arm64' $T/app
  assert_success
  assert_line '⚡ Creating bundle web from /srv/app/web.yaml'
  assert_line '  ! ghost — image missing:1 not found at /var/lib/zaro/images/missing_1'
  assert_line '  ✓ config/nginx/site.conf'
  # Entry order: compose.json first, images, config in walk order, manifest last; no directory entries.
  run zipinfo -1 $T/app.zbundle
  assert_output 'compose.json
images/web.tar.gz
config/app.conf
config/nginx/site.conf
bundle.json'
  # A second reader checks every entry's stored sizes and CRC against its content.
  run unzip -tq $T/app.zbundle
  assert_success
  run python3 - $T/app.zbundle <<'PY'
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
m = json.loads(z.read("bundle.json"))
tar = z.read("images/web.tar.gz")
assert m["services"]["web"] == {"image": "nginx:1.25", "image_tar": "images/web.tar.gz",
                                "sha256": hashlib.sha256(tar).hexdigest(), "size": len(tar)}, m
assert m["services"]["worker"] == {"image": "native", "image_tar": "", "sha256": "", "size": 0}
assert "ghost" not in m["services"] and list(m)[:2] == ["format_version", "name"]
assert m["architecture"] == ["amd64", "arm64"] and "signatures" not in m
import re
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", m["created"]), m["created"]
assert m["config_files"] == ["config/app.conf", "config/nginx/site.conf"]
c = json.loads(z.read("compose.json"))
assert c["containers"]["ghost"]["image"] == "missing:1" and c["containers"]["web"]["ports"] == ["8080:80"]
PY
  assert_success

  run zaro --no-color bundle inspect $T/app.zbundle
  assert_success
  assert_output --regexp 'worker +native +- *'
  assert_output --regexp 'web +nginx:1.25 +[0-9.]+ [KMG]?i?B +[0-9a-f]{12}\.\.\.'
  assert_line '  Files:            5'
  run zaro bundle inspect -o yaml $T/app.zbundle
  assert_line 'formatversion: 1'
  run zaro bundle inspect -o json $T/app.zbundle
  assert_output --partial '"format_version": 1'

  run zaro --no-color bundle verify $T/app.zbundle
  assert_success
  assert_line '    web... PASS'

  run zaro --no-color bundle import --dry-run --name shop $T/app.zbundle
  assert_success
  assert_line --partial ' → /var/lib/zaro/rootfs/shop/web'
  assert_line '  config/app.conf → /var/lib/zaro/compose/shop/config/app.conf'
  [ ! -e /var/lib/zaro/rootfs/shop ] && [ ! -e /var/lib/zaro/compose/shop ]

  run zaro --no-color bundle import --name shop $T/app.zbundle
  assert_success
  assert_line '  Start with: zaro compose up -f /var/lib/zaro/compose/shop/compose.json'
  [ "$(cat /var/lib/zaro/rootfs/shop/web/etc/motd)" = hello ]
  [ "$(readlink /var/lib/zaro/rootfs/shop/web/bin/motd-link)" = ../etc/motd ]
  cmp /srv/app/config/nginx/site.conf /var/lib/zaro/compose/shop/config/nginx/site.conf

  run zaro --no-color bundle export --include-config shop $T/back.zbundle
  assert_success
  assert_line "  ! No running services found for project \"shop\" — exporting from compose file only"
  run python3 - $T/app.zbundle $T/back.zbundle <<'PY'
import json, sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:])
assert a.read("compose.json") == b.read("compose.json")
ma, mb = (json.loads(z.read("bundle.json")) for z in (a, b))
assert mb["config_files"] == ma["config_files"] and mb["name"] == "shop" and mb["architecture"] == ["amd64"]
for e in ma["config_files"]:
    assert a.read(e) == b.read(e), e
PY
  assert_success
}

@test "output names, flag errors and the signing refusal" {
  cd $T
  run zaro bundle create --from-compose /srv/app/web.yaml app.ZBUNDLE
  assert_success
  [ -f app.ZBUNDLE.zbundle ]
  run zaro bundle create out
  assert_failure
  assert_output --partial 'specify --from-compose or --from-running'
  run zaro bundle create --from-compose a --from-running b out
  assert_output --partial 'specify only one of --from-compose or --from-running'
  run zaro bundle create --sign --from-compose /srv/app/web.yaml signed
  assert_failure
  assert_output --partial 'Bundle "signed.zbundle" was NOT created'
  [ ! -e signed.zbundle ]
  run zaro bundle create --from-running nothing-here out
  assert_failure
  assert_output --partial 'no running services found for project "nothing-here"'
  # A config file whose name the manifest (JSON) cannot hold as it is.
  touch /srv/app/config/$'caf\xe9.conf'
  run zaro bundle create --from-compose /srv/app/web.yaml --include-config latin1
  assert_failure
  assert_output --partial 'failed to include config files: "caf\xe9.conf": file name is not valid UTF-8'
  [ ! -e latin1.zbundle ]
  rm /srv/app/config/$'caf\xe9.conf'
  # One whose name libzip refuses, holding a line of its own: the error stays one line.
  touch /srv/app/config/$'n\e[31mRED\nFORGED'
  run zaro --no-color bundle create --from-compose /srv/app/web.yaml --include-config forged
  assert_failure
  refute_line --regexp '^FORGED'
  rm /srv/app/config/$'n\e[31mRED\nFORGED'
}

@test "a failed create leaves an existing bundle byte-identical" {
  zaro bundle create --from-compose /srv/app/web.yaml $T/app >/dev/null
  cp $T/app.zbundle $T/before
  TMPDIR=/nonexistent run zaro bundle create --from-compose /srv/app/web.yaml $T/app
  assert_failure
  assert_output --partial 'failed to package image web'
  cmp $T/before $T/app.zbundle
  [ -z "$(ls -A $T | grep -v -e '^app.zbundle$' -e '^before$')" ]
}

@test "hostile bundles are refused and write nothing outside their targets" {
  mkdir -p /etc/victim && echo keep >/etc/victim/file
  # name | spec | expected message
  cases=(
    'dotdot-service|{"name":"p","services":{"../../../etc/victim":{"image":"x","image_tar":"images/a.tar.gz"}},"entries":[["images/a.tar.gz",{"tar":[["file","file","x"]]}]]}|../../../etc/victim'
    'dotdot-project|{"name":"../../../etc/victim","entries":[["compose.json","{}"]]}|../../../etc/victim'
    'dotdot-config|{"name":"p","config_files":["config/../../../../etc/victim/file"],"entries":[["compose.json","{}"]]}|escapes'
    'absolute-member|{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["images/s.tar.gz",{"tar":[["/etc/victim/file","file","pwned"]]}]]}|failed to extract image s'
    'dotdot-member|{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["images/s.tar.gz",{"tar":[["../../../../etc/victim/file","file","pwned"]]}]]}|failed to extract image s'
    'hardlink-out|{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["images/s.tar.gz",{"tar":[["h","hardlink","/etc/victim/file"]]}]]}|failed to extract image s'
    'symlink-then-file|{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["images/s.tar.gz",{"tar":[["l","symlink","/etc/victim"],["l/file","file","pwned"]]}]]}|failed to extract image s'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name spec msg <<<"$c"
    mkbundle $T/$name.zbundle "$spec"
    run zaro bundle import $T/$name.zbundle
    [ "$status" -ne 0 ] || { echo "$name: import succeeded: $output"; false; }
    [[ "$output" == *"$msg"* ]] || { echo "$name: $output"; false; }
    [ "$(cat /etc/victim/file)" = keep ] || { echo "$name wrote through"; false; }
    [ "$(ls /etc/victim)" = file ] || { echo "$name added a file"; ls -la /etc/victim; false; }
  done
  # A link left by one import is not followed by the next, which replaces the tree.
  mkbundle $T/first.zbundle '{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["compose.json","{}"],["images/s.tar.gz",{"tar":[["l","symlink","/etc/victim"]]}]]}'
  mkbundle $T/second.zbundle '{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["compose.json","{}"],["images/s.tar.gz",{"tar":[["l/file","file","pwned"]]}]]}'
  run zaro bundle import $T/first.zbundle
  assert_success
  run zaro bundle import $T/second.zbundle
  assert_success
  [ "$(cat /etc/victim/file)" = keep ] && [ "$(ls /etc/victim)" = file ]
  [ ! -L /var/lib/zaro/rootfs/p/s/l ] && [ "$(cat /var/lib/zaro/rootfs/p/s/l/file)" = pwned ]
  # A link planted where a config file goes is refused, never written through.
  mkdir -p /var/lib/zaro/compose/q/config
  ln -s /etc/victim/file /var/lib/zaro/compose/q/config/app.conf
  mkbundle $T/cfg.zbundle '{"name":"q","config_files":["config/app.conf"],"entries":[["compose.json","{}"],["config/app.conf","new"]]}'
  run zaro bundle import $T/cfg.zbundle
  assert_failure
  assert_output --partial 'symbolic link'
  [ "$(cat /etc/victim/file)" = keep ]
}

@test "verify checks hashes and signatures, reading the first manifest" {
  tar='["images/s.tar.gz",{"tar":[["f","file","x"]]}]'
  mkbundle $T/upper.zbundle '{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["compose.json","{}"],'"$tar"']}'
  sum=$(python3 -c 'import json,sys,zipfile; print(json.loads(zipfile.ZipFile(sys.argv[1]).read("bundle.json"))["services"]["s"]["sha256"])' $T/upper.zbundle)
  up=$(tr a-f A-F <<<"$sum")
  mkbundle $T/upper.zbundle '{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz","sha256":"'"$up"'"}},"entries":[["compose.json","{}"],'"$tar"']}'
  run zaro --no-color bundle verify $T/upper.zbundle
  assert_failure
  assert_line "      Expected: $up"
  assert_line "      Got:      $sum"
  assert_output --partial 'bundle verification failed'

  mkbundle $T/none.zbundle '{"name":"p","signatures":[{"signer":"me","algorithm":"none","value":""}],"entries":[["compose.json","{}"]]}'
  run zaro --no-color bundle verify $T/none.zbundle
  assert_success
  assert_line '    me (none)... none (no signature material)'

  mkbundle $T/signed.zbundle '{"name":"p","signatures":[{"signer":"me","algorithm":"ed25519","value":"AAAA"}],"entries":[["compose.json","{}"]]}'
  run zaro --no-color bundle verify $T/signed.zbundle
  assert_failure
  assert_output --partial 'bundle carries a signature that cannot be cryptographically verified'

  mkbundle $T/two.zbundle '{"name":"first","manifests":2,"entries":[["compose.json","{}"]]}'
  run zaro --no-color bundle inspect $T/two.zbundle
  assert_line --partial 'Bundle:         first'

  mkbundle $T/nocompose.zbundle '{"name":"p"}'
  run zaro --no-color bundle verify $T/nocompose.zbundle
  assert_line '  Compose definition... FAIL (compose.json not found)'
  run zaro bundle import $T/nocompose.zbundle
  assert_output --partial 'failed to extract compose definition: file compose.json not found in bundle'
}

# tree ROOT: every entry with its type, owner, mode and size, sorted.
tree() { (cd "$1" && find . -printf '%p %y %u:%g %m %s\n' | sort); }

@test "owners and special files: import keeps owners as tar does; create leaves devices out, and import agrees" {
  img=/var/lib/zaro/images/nginx_1.25
  cp /usr/bin/id $img/bin/id && chown 1000:1000 $img/bin/id && chmod 4755 $img/bin/id
  cp /usr/bin/id $img/bin/rootid && chmod 4755 $img/bin/rootid
  mkdir $img/home && chown 1000:1001 $img/home && chmod 2770 $img/home
  mkdir -p $img/dev && mknod $img/dev/null c 1 3 && mkfifo $img/dev/fifo
  run zaro --no-color bundle create --from-compose /srv/app/web.yaml $T/app
  assert_success
  assert_line '    ! left out 2 device node(s), FIFO(s) or socket(s), which import does not make: dev/fifo, dev/null'
  run zaro bundle verify $T/app.zbundle
  assert_success
  mkdir -p /var/lib/zaro/rootfs && chmod 755 /var/lib/zaro/rootfs  # as an older import left it
  run zaro bundle import --name shop $T/app.zbundle
  assert_success
  R=/var/lib/zaro/rootfs/shop/web
  [ "$(stat -c '%u:%g %a' $R/bin/id $R/bin/rootid $R/home)" = "1000:1000 4755
0:0 4755
1000:1001 2770" ]
  # No host user reaches the trees, so a bundle's set-uid root program is no way to root.
  [ "$(stat -c %a /var/lib/zaro/rootfs)" = 700 ]
  run ! setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "$R/bin/rootid -u"
  assert_output --partial 'Permission denied'
  # A user's set-uid program runs as that user, never as root.
  [ "$(setpriv --reuid 65534 --regid 65534 --clear-groups $R/bin/id -u)" = 1000 ]
  [ ! -e $R/dev/null ] && [ ! -e $R/dev/fifo ]
  rm $img/dev/null $img/dev/fifo
  diff <(tree $img) <(tree $R)
}

@test "a failed or killed import leaves nothing of itself; the next import replaces the project whole" {
  zaro bundle create --from-compose /srv/app/web.yaml --include-config $T/app >/dev/null
  zaro bundle import --name shop $T/app.zbundle >/dev/null
  state() {
    find /var/lib/zaro/rootfs /var/lib/zaro/compose ! -name '.*.lock' \( -type d -printf '%p d\n' -o -printf '%p %y %s\n' \) |
      sort
  }
  before=$(state)
  # Bundles that fail late: after an image unpacked and a config file copied.
  dev='["images/z.tar.gz",{"tar":[["f","file","x"],["dev/null","chr","1,3"]]}]'
  ok='["images/a.tar.gz",{"tar":[["f","file","x"]]}]'
  for project in shop fresh; do
    for spec in \
      '{"name":"'$project'","config_files":["config/app.conf"],"services":{"a":{"image":"x","image_tar":"images/a.tar.gz"},"z":{"image":"x","image_tar":"images/z.tar.gz"}},"entries":[["compose.json","{}"],["config/app.conf","new"],'"$ok,$dev"']}' \
      '{"name":"'$project'","config_files":["config/app.conf"],"services":{"a":{"image":"x","image_tar":"images/a.tar.gz"}},"entries":[["config/app.conf","new"],'"$ok"']}'; do
      mkbundle $T/bad.zbundle "$spec"
      run zaro bundle import $T/bad.zbundle
      assert_failure
      [ "$(state)" = "$before" ] || { echo "$project: $output"; diff <(echo "$before") <(state); false; }
    done
  done

  # Killed at random points: the next import ends with the bundle's tree and nothing else.
  for i in $(seq 150); do cp -a /var/lib/zaro/images/nginx_1.25/etc /var/lib/zaro/images/nginx_1.25/e$i; done
  zaro bundle create --from-compose /srv/app/web.yaml --include-config $T/big >/dev/null
  for i in 1 2 3 4 5; do
    zaro bundle import --name shop $T/big.zbundle >/dev/null 2>&1 &
    pid=$!
    sleep "0.$((RANDOM % 2))$((RANDOM % 10))"
    kill -9 $pid 2>/dev/null || true
    wait $pid || true
  done
  run zaro bundle import --name shop $T/big.zbundle
  assert_success
  diff <(tree /var/lib/zaro/images/nginx_1.25) <(tree /var/lib/zaro/rootfs/shop/web)
  [ -z "$(ls -A /var/lib/zaro/rootfs /var/lib/zaro/compose | grep import)" ]
  # Two entries for one config file, into the project as it stands: the later one wins.
  mkbundle $T/twice.zbundle '{"name":"shop","config_files":["config/app.conf","./app.conf"],"entries":[["compose.json","{}"],["config/app.conf","one"],["./app.conf","two"]]}'
  run zaro bundle import $T/twice.zbundle
  assert_success
  [ "$(cat /var/lib/zaro/compose/shop/config/app.conf)" = two ]
}

@test "an image entry is inflated no further than its archive records, nor far past its packed size, by import and verify alike" {
  spec='{"name":"p","services":{"s":{"image":"x","image_tar":"images/s.tar.gz"}},"entries":[["compose.json","{}"],["images/s.tar.gz",{"zeros":%s}]]%s}'
  # zeros | recorded size | expected
  cases=(
    '4000000|,"sizes":{"images/s.tar.gz":1000}|entry larger than 1000 bytes'
    '64000000||images/s.tar.gz would inflate to 64000000 bytes from'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r zeros sizes msg <<<"$c"
    mkbundle $T/z.zbundle "$(printf "$spec" "$zeros" "$sizes")"
    run zaro bundle import $T/z.zbundle
    assert_failure
    assert_output --partial "failed to extract image s: $msg"
    [ ! -e /var/lib/zaro/rootfs/p ] && [ ! -e /var/lib/zaro/compose/p ]
    run zaro --no-color bundle verify $T/z.zbundle
    assert_failure
    assert_line --partial "    s... FAIL (read error: $msg"
  done
}

@test "an import whose compose.json is no stack is refused before anything is written" {
  # compose.json (a JSON string) | expected
  cases=(
    '"\u0000\u00ff not json"|compose.json is not a stack that compose up can start: failed to parse compose file'
    '"{\"containers\":{\"../x\":{\"image\":\"nginx\"}}}"|compose.json is not a stack that compose up can start'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r stack msg <<<"$c"
    mkbundle $T/bad.zbundle '{"name":"p","config_files":["config/a"],"entries":[["compose.json",'"$stack"'],["config/a","x"]]}'
    run zaro bundle import $T/bad.zbundle
    assert_failure
    assert_output --partial "$msg"
    refute_output --partial 'Start with'
    [ ! -e /var/lib/zaro/compose/p ]
  done
}

@test "import never writes through a link anywhere from the project directory down, and writes nothing then" {
  mkdir -p /etc/victim && echo keep >/etc/victim/file
  Q=/var/lib/zaro/compose/q
  mkbundle $T/q.zbundle '{"name":"q","config_files":["config/file","config/sub/new.conf"],"entries":[["compose.json","{}"],["config/file","new"],["config/sub/new.conf","new"]]}'
  # where the link is planted | where it leads
  cases=(
    'config|/etc/victim'
    'config/sub|/etc/victim'
    'config/file|/etc/victim/file'
    'compose.json|/etc/victim/file'
    '.|/etc/victim'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r at to <<<"$c"
    rm -rf $Q && mkdir -p $Q/config && echo old >$Q/compose.json
    if [ "$at" = . ]; then rm -rf $Q && ln -s "$to" $Q; else rm -rf "${Q:?}/$at" && ln -s "$to" "$Q/$at"; fi
    run zaro bundle import $T/q.zbundle
    [ "$status" -ne 0 ] || { echo "$at: import succeeded: $output"; false; }
    [[ "$output" == *'symbolic link'* ]] || { echo "$at: $output"; false; }
    [ "$(cat /etc/victim/file)" = keep ] && [ "$(ls /etc/victim)" = file ] || { echo "$at wrote through"; ls -la /etc/victim; false; }
    # Nothing else written either: every level is looked at before anything moves.
    [ "$at" = . ] || [ "$(cat $Q/compose.json)" = old ] || [ -L $Q/compose.json ] || { echo "$at: compose.json written"; false; }
    case $at in config/sub | compose.json) [ ! -e $Q/config/file ] || { echo "$at: config/file written"; false; } ;; esac
  done
}

@test "create never follows a link to the config directory; import keeps each config file's permission bits" {
  mkdir -p /srv/linked && cp /srv/app/web.yaml /srv/linked/s.yaml && ln -s /etc /srv/linked/config
  # An image directory that is a link is no more followed.
  mv /var/lib/zaro/images/nginx_1.25 /var/lib/zaro/images/real && ln -s /etc /var/lib/zaro/images/nginx_1.25
  run zaro --no-color bundle create --from-compose /srv/linked/s.yaml --include-config $T/l
  assert_success
  assert_line '  ! /srv/linked/config — a symbolic link, not followed: skipping config overlays'
  assert_line '  ! web — /var/lib/zaro/images/nginx_1.25 is a symbolic link, not followed: skipping'
  run zipinfo -1 $T/l.zbundle
  refute_output --partial 'config/'
  refute_output --partial 'images/'
  rm /var/lib/zaro/images/nginx_1.25 && mv /var/lib/zaro/images/real /var/lib/zaro/images/nginx_1.25

  chmod 600 /srv/app/config/app.conf && chmod 640 /srv/app/config/nginx/site.conf
  zaro bundle create --from-compose /srv/app/web.yaml --include-config $T/m >/dev/null
  # Into a fresh project, then over the one that import made.
  for i in 1 2; do
    run zaro bundle import --name shop $T/m.zbundle
    assert_success
    C=/var/lib/zaro/compose/shop/config
    [ "$(stat -c %a $C/app.conf $C/nginx/site.conf)" = "600
640" ] || { echo "import $i:"; stat -c '%a %n' $C/app.conf $C/nginx/site.conf; false; }
  done
}

@test "no temporary tarball outlives bundle create, however it ends; an older run's leftovers are cleared" {
  mkdir -p $T/tmp
  # An older run's leftover goes; another user's file and other names stay.
  touch $T/tmp/zaro-bundle-abc123.tar.gz $T/tmp/zaro-bundle-other1.tar.gz $T/tmp/keep.tar.gz
  chown 65534 $T/tmp/zaro-bundle-other1.tar.gz
  # Each signal delivered when the tarball is being made: as tar starts.
  for sig in KILL:137 TERM:143 HUP:129; do
    TMPDIR=$T/tmp run strace -o /dev/null -e trace=clone,clone3 -e "inject=clone,clone3:signal=SIG${sig%:*}:when=1" \
      zaro bundle create --from-compose /srv/app/web.yaml $T/k
    [ "$status" -eq "${sig#*:}" ] || { echo "$sig: $status $output"; false; }
    assert_output --partial 'Packaging web'
  done
  TMPDIR=$T/tmp run zaro bundle create --from-compose /srv/app/web.yaml $T/k
  assert_success
  [ "$(ls -A $T/tmp)" = "keep.tar.gz
zaro-bundle-other1.tar.gz" ] || { ls -la $T/tmp; false; }
}

@test "bundle create stores a file more than 4,096 bytes deep, in an image and among the config files" {
  long=$(printf 'n%.0s' $(seq 200))
  # Made one level at a time from the one above (a shell's cd slows with the depth).
  python3 - "$long" /var/lib/zaro/images/nginx_1.25 /srv/app/config <<'PY'
import os, sys
for top in sys.argv[2:]:
    for name, levels, text in ((sys.argv[1], 21, "wide\n"), ("d", 2000, "tall\n")):
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            fd2 = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = fd2
        f = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, text.encode())
        os.close(f)
        os.close(fd)
PY
  run zaro bundle create --from-compose /srv/app/web.yaml --include-config $T/deep
  assert_success
  run python3 - $T/deep.zbundle "$long" <<'PY'
import io, sys, tarfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
wide, tall = (sys.argv[2] + "/") * 21 + "leaf", "d/" * 2000 + "leaf"
assert z.read("config/" + wide) == b"wide\n" and z.read("config/" + tall) == b"tall\n"
t = tarfile.open(fileobj=io.BytesIO(z.read("images/web.tar.gz")))
assert t.extractfile("./" + wide).read() == b"wide\n" and t.extractfile("./" + tall).read() == b"tall\n"
PY
  assert_success
  # Import puts them in place one directory at a time, into a fresh project and over it.
  printf 'version: "1"\n' >/srv/app/cfg.yaml
  zaro bundle create --from-compose /srv/app/cfg.yaml --include-config $T/cfg >/dev/null
  for i in 1 2; do
    run zaro bundle import --name deep $T/cfg.zbundle
    assert_success
    run python3 - /var/lib/zaro/compose/deep/config "$long" <<'PY'
import os, sys
for name, levels, text in ((sys.argv[2], 21, b"wide\n"), ("d", 2000, b"tall\n")):
    fd = os.open(sys.argv[1], os.O_RDONLY)
    for _ in range(levels):
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
    assert os.read(os.open("leaf", os.O_RDONLY, dir_fd=fd), 100) == text
PY
    assert_success
  done
}
