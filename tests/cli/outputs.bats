# sandbox: plain
load helpers

# Every command that writes a file at a name a user gives, or in the
# directory the user stands in, with a link planted at that name by whoever
# owns the directory: the command fails naming the link and the link's
# target is untouched. Without the link the file is written for root alone.

W=/run/outputs

setup() {
  rm -rf $W /run/victim /var/lib/zaro/containers /var/lib/zaro/images /var/lib/zaro/volumes /var/lib/zaro/compose
  mkdir -p $W /var/lib/zaro/volumes/db /var/lib/zaro/compose/shop /var/log/zaro
  make_busybox_rootfs /var/lib/zaro/containers/web
  make_busybox_rootfs /var/lib/zaro/images/busybox
  make_busybox_rootfs /var/lib/zaro/images/lib/bb
  echo volume-data >/var/lib/zaro/volumes/db/f
  printf 'version: "1"\nservices:\n  worker:\n    unit:\n      exec: /bin/true\n' |
    tee /var/lib/zaro/compose/shop/compose.yaml >/run/stack.yaml
  echo '{"timestamp":"2026-01-02T03:04:05Z","id":"e1","user":"alice","uid":1000,"source":"cli","action":"container.create","result":"success","command":"zaro container create web","hostname":"n"}' \
    >/var/log/zaro/audit.log
  echo precious >/run/victim
  chmod 644 /run/victim
}

# The names `volume backup` may pick (it stamps them by the second) over the
# next minutes, in local time and UTC.
backup_names() {
  local now i
  now=$(date +%s)
  for ((i = 0; i < 300; i++)); do
    date -d "@$((now + i))" +db-backup-%Y%m%d-%H%M%S.tar.gz
    date -u -d "@$((now + i))" +db-backup-%Y%m%d-%H%M%S.tar.gz
  done | sort -u
}

@test "exports never write through a link planted at their output name, and write 0600" {
  # command | output name in $W ("*" where the command stamps it)
  local cases=(
    "zaro container export web|web.tar.gz"
    "zaro container export web -O my.tgz|my.tgz"
    "zaro image export busybox|busybox.tar.gz"
    "zaro image export lib/bb|lib_bb.tar.gz"
    "zaro volume backup db|db-backup-*.tar.gz"
    "zaro audit export -O report.json|report.json"
    "zaro bundle create --from-compose /run/stack.yaml app|app.zbundle"
    "zaro bundle export shop shop|shop.zbundle"
  )
  local c cmd name n f
  cd $W
  for c in "${cases[@]}"; do
    IFS='|' read -r cmd name <<<"$c"
    rm -rf "${W:?}"/* "$W"/.[!.]*
    if [ "$name" = "db-backup-*.tar.gz" ]; then
      for n in $(backup_names); do ln -s /run/victim "$n"; done
    else
      ln -s /run/victim "$name"
    fi
    # shellcheck disable=SC2086 # the command is words
    run $cmd
    assert_failure
    assert_output --regexp "refusing to write (\./)?${name//\*/[0-9-]+}: it is a symbolic link"
    assert_equal "$cmd: $(cat /run/victim) $(stat -c %a /run/victim)" "$cmd: precious 644"
    # Nothing beside the links: no half-written file, no temporary.
    assert_equal "$cmd: $(find . -mindepth 1 ! -type l)" "$cmd: "

    rm -rf "${W:?}"/* "$W"/.[!.]*
    # shellcheck disable=SC2086
    run $cmd
    assert_success
    # shellcheck disable=SC2206 # the glob is meant
    f=($name)
    assert_equal "$cmd: ${#f[@]} $(stat -c '%F %a %U' "${f[0]}")" "$cmd: 1 regular file 600 root"
    assert_equal "$cmd: $(ls -A | wc -l)" "$cmd: 1"
  done
  # What was written reads back.
  zaro container export web -O web.tgz >/dev/null
  tar tzf web.tgz | grep -qx './bin/busybox'

  # An image reference's "/" never reaches through a directory planted as a
  # link: the archive is made in the directory the caller stands in.
  rm -rf "${W:?}"/* /run/elsewhere
  mkdir /run/elsewhere
  ln -s /run/elsewhere lib
  run zaro image export lib/bb
  assert_success
  assert_line "Image lib/bb exported to lib_bb.tar.gz"
  [ -z "$(ls -A /run/elsewhere)" ]
  [ -f lib_bb.tar.gz ] && [ ! -L lib_bb.tar.gz ]
}

# Another user's files at the names an older writer took for its temporaries
# (".<name>.tmp-00000N"), in a directory every user may write.
plant_as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups -- "$@"; }

@test "names another user plants or locks beside an output never block or break the write" {
  local out=/tmp/out.json n holder
  [ "$(stat -c %a /tmp)" = 1777 ]
  rm -rf /tmp/out.json /tmp/.out.json.* /tmp/held
  # Each made and held under an flock by one process of that user's.
  setpriv --reuid=1000 --regid=1000 --clear-groups -- python3 -c '
import fcntl, os, time
held = []
for n in range(1, 5):
    fd = os.open("/tmp/.out.json.tmp-00000%d" % n, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    held.append(fd)
open("/tmp/held", "w").close()
time.sleep(1000)
' &
  holder=$!
  wait_until 100 test -e /tmp/held
  run timeout 20 zaro --timeout 5 audit export -O $out
  kill "$holder"
  wait "$holder" || true
  assert_success
  assert_equal "$(stat -c '%F %a %U' $out)" "regular file 600 root"
  jq -e '.entries | length == 1' $out >/dev/null

  # Links, FIFOs and a directory at those names: every later write works,
  # nothing is written through them and they stay (they are not ours).
  rm -rf /tmp/.out.json.* $out
  plant_as_user ln -s /run/victim /tmp/.out.json.tmp-000001
  plant_as_user ln -s /run/made /tmp/.out.json.tmp-000002
  plant_as_user mkfifo /tmp/.out.json.tmp-000003
  plant_as_user mkdir /tmp/.out.json.tmp-000004
  for n in 1 2; do
    run timeout 20 zaro audit export -O $out
    assert_success
  done
  assert_equal "$(cat /run/victim)" precious
  [ ! -e /run/made ]
  assert_equal "$(cd /tmp && find . -maxdepth 1 -name '.out.json.*' -printf '%f %y %U\n' | sort | tr '\n' ' ')" \
    ".out.json.tmp-000001 l 1000 .out.json.tmp-000002 l 1000 .out.json.tmp-000003 p 1000 .out.json.tmp-000004 d 1000 "
  rm -rf /tmp/.out.json.* /tmp/held $out
}

@test "an output name up to NAME_MAX is written; a longer one is refused before the work" {
  local long
  long=$(printf 'a%.0s' {1..250})
  cd $W
  for name in "$long" "${long}bcdef" "$(printf 'é%.0s' {1..127})x"; do
    run zaro audit export -O "$W/$name"
    assert_success
    assert_equal "$(stat -c '%F %a' "$W/$name")" "regular file 600"
  done
  assert_equal "$(ls -A | wc -l)" 3
  rm -f ./*
  run zaro audit export -O "$W/${long}bcdefg"
  assert_failure
  assert_line --index 0 "Error: write report: open $W/${long}bcdefg: file name too long"
  [ -z "$(ls -A)" ]
}

@test "atomic writes work without /proc" {
  cd $W
  # A mount namespace of its own with an empty /proc; the second export also
  # without the capability that links a nameless file by its descriptor.
  run unshare --mount --propagation private -- sh -c \
    "mount -t tmpfs none /proc && zaro audit export -O $W/report.json && zaro config set runtime.default_cpus 7 &&
     setpriv --bounding-set=-dac_read_search --inh-caps=-dac_read_search -- zaro audit export -O $W/copied.json"
  assert_success
  assert_equal "$(ls -A | tr '\n' ' ')" "copied.json report.json "
  assert_equal "$(stat -c '%F %a' report.json copied.json | sort -u)" "regular file 600"
  # The same bytes but the time each was made (a second may pass between them).
  diff <(grep -v '^  "generated_at": ' report.json) <(grep -v '^  "generated_at": ' copied.json)
  grep -q '^    default_cpus: "7"$' /etc/zaro/config.yaml
}
