# sandbox: plain
load helpers
load ../fixtures/registry/lib
bats_require_minimum_version 1.5.0

OBJ=/var/lib/zaro/cas/objects
REG=/var/lib/zaro/registry
PUB=http://127.0.0.1:5001
PRIV=http://127.0.0.1:5000

setup_file() {
  start_registry 5000 --public=false
  start_registry 5001
  push_token >/run/token
}

teardown_file() {
  stop_registries
}

# A client a failed test left holding its connections goes with the test.
teardown() {
  pkill -f fixtures/registry/half-open.py || true
  ! mountpoint -q "$REG/uploads" || umount "$REG/uploads"
}

setup() {
  T=$(cat /run/token)
  AUTH=(-H "Authorization: Bearer $T")
}

# Every object in the store hashes to its name.
objects_sound() {
  local f
  for f in "$OBJ"/*; do
    [ "$(sha256sum <"$f" | cut -c1-64)" = "$(basename "$f")" ] || { echo "bad object $f" >&2; return 1; }
  done
}

@test "store objects that no registry record names are not served, and store manifests' objects are not deleted" {
  mkdir -p /run/tree
  printf 'root filesystem secret' >/run/tree/shadow
  zaro cas build /run/tree >/dev/null
  local h
  h=$(sha256sum /run/tree/shadow | cut -d' ' -f1)
  [ -e "$OBJ/$h" ]
  expect 404 GET "$PUB/v2/any/blobs/sha256:$h"
  assert_equal "$(cat /run/body)" "{\"errors\":[{\"code\":\"BLOB_UNKNOWN\",\"message\":\"blob unknown to registry\",\"detail\":\"sha256:$h\"}]}"
  expect 404 HEAD "$PUB/v2/any/blobs/sha256:$h"
  expect 405 DELETE "$PRIV/v2/any/blobs/sha256:$h" "${AUTH[@]}"
  grep -q '"code":"UNSUPPORTED"' /run/body
  [ -e "$OBJ/$h" ]
  # A blob only the registry holds can be deleted.
  printf 'registry only' >/run/ro
  upload_blob x /run/ro "$T" 5000
  expect 202 DELETE "$PRIV/v2/x/blobs/sha256:$(sha256sum /run/ro | cut -d' ' -f1)" "${AUTH[@]}"
}

@test "a manifest over 10 MiB is refused and nothing is written" {
  local before
  before=$(ls "$OBJ" | wc -l)
  head -c 10485761 /dev/zero | tr '\0' ' ' >/run/big
  expect 413 PUT "$PRIV/v2/big/manifests/v1" "${AUTH[@]}" --data-binary @/run/big
  grep -q MANIFEST_INVALID /run/body
  [ ! -e "$REG/manifests/big" ] && [ ! -e "$REG/tags/big" ]
  assert_equal "$(ls "$OBJ" | wc -l)" "$before"
  { printf '{'; head -c 10485758 /dev/zero | tr '\0' ' '; printf '}'; } >/run/big
  expect 201 PUT "$PRIV/v2/big/manifests/v1" "${AUTH[@]}" --data-binary @/run/big
}

@test "a PUT by digest whose body hashes elsewhere stores nothing" {
  local other
  other=sha256:$(printf other | sha256sum | cut -d' ' -f1)
  expect 400 PUT "$PRIV/v2/dg/manifests/$other" "${AUTH[@]}" --data-binary '{"schemaVersion":2}'
  assert_equal "$(cat /run/body)" "{\"errors\":[{\"code\":\"DIGEST_INVALID\",\"message\":\"digest mismatch: expected $other, got sha256:$(printf '{"schemaVersion":2}' | sha256sum | cut -d' ' -f1)\"}]}"
  [ ! -e "$REG/manifests/dg" ]
}

@test "a PATCH racing the completing PUT lands before the hash or is refused" {
  head -c 4194304 /dev/urandom >/run/chunkB
  printf 'first part' >/run/chunkA
  local d i loc pc uc
  d=sha256:$(sha256sum /run/chunkA | cut -d' ' -f1)
  for i in 1 2 3 4 5 6 7 8; do
    req POST "$PRIV/v2/race/blobs/uploads/" "${AUTH[@]}"
    loc=$(hdr Location)
    expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary @/run/chunkA
    curl -s -o /dev/null -w '%{http_code}' -X PATCH "${AUTH[@]}" --data-binary @/run/chunkB "$PRIV$loc" >/run/patch.code &
    uc=$(curl -s -o /dev/null -w '%{http_code}' -X PUT "${AUTH[@]}" "$PRIV$loc?digest=$d")
    wait
    pc=$(cat /run/patch.code)
    case "$uc/$pc" in
      201/404 | 400/202) ;;
      *) echo "PUT $uc, PATCH $pc" >&2; return 1 ;;
    esac
    objects_sound
    rm -f "$OBJ/${d#sha256:}"
  done
}

@test "a manifest PUT never rewrites an existing object" {
  local body='{"schemaVersion":2,"note":"linked"}' h
  h=$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)
  expect 201 PUT "$PRIV/v2/ln/manifests/a" "${AUTH[@]}" --data-binary "$body"
  # The object is hard-linked into an assembled tree that was changed since.
  ln "$OBJ/$h" /var/lib/zaro/assembled
  printf 'changed in the tree' >/var/lib/zaro/assembled
  expect 201 PUT "$PRIV/v2/ln/manifests/b" "${AUTH[@]}" --data-binary "$body"
  assert_equal "$(cat /var/lib/zaro/assembled)" "changed in the tree"
  assert_equal "$(cat "$REG/manifests/ln/sha256:$h")" "$body"
}

@test "a manifest whose stored bytes no longer match its digest is marked in list and status" {
  local body='{"schemaVersion":2,"note":"v1"}' h
  h=$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)
  expect 201 PUT "$PRIV/v2/dmg/manifests/v1" "${AUTH[@]}" --data-binary "$body"
  run zaro --no-color registry list
  assert_line --index 0 --regexp '^REPOSITORY +TAG +DIGEST +SIZE +CREATED$'
  refute_output --partial damaged

  # Changed in place: the server no longer serves it.
  rm "$REG/manifests/dmg/sha256:$h"
  printf '{"schemaVersion":3,"note":"v1"}' >"$REG/manifests/dmg/sha256:$h"
  expect 404 GET "$PUB/v2/dmg/manifests/v1"
  run zaro --no-color registry list
  assert_success
  assert_line --index 0 --regexp '^REPOSITORY +TAG +DIGEST +SIZE +CREATED +STATE$'
  assert_line --regexp "^dmg +v1 +sha256:${h:0:12} +31 B +[0-9-]+ [0-9:]+ +damaged$"
  refute_line --regexp '^[^d].* damaged$'
  run zaro --no-color -o json registry list
  assert_success
  assert_equal "$(jq -r '.[] | select(.repository == "dmg") | .state' <<<"$output")" damaged
  assert_equal "$(jq '[.[] | select(.repository != "dmg" and .state != "ok" and .state != "-")] | length' <<<"$output")" 0
  run zaro --no-color registry status
  assert_success
  assert_line "  Damaged manifests:   1"
  assert_line "    ●  dmg (1 tags, 1 damaged)"

  printf '%s' "$body" >"$REG/manifests/dmg/sha256:$h"
  run zaro --no-color registry list
  assert_line --index 0 --regexp '^REPOSITORY +TAG +DIGEST +SIZE +CREATED$'
  run zaro --no-color registry status
  refute_output --partial amaged
}

@test "list and status read one damage: each shape of a manifest is marked by one and counted by the other" {
  local body='{"schemaVersion":2,"note":"shapes"}' h tag d m
  h=$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)
  # tag, what stands at its manifest's path, the state list shows
  local table=(
    ok       intact   ok
    changed  changed  damaged
    dir      dir      damaged
    large    large    damaged
    fifo     fifo     damaged
    deep     deep     damaged
    missing  missing  -
  )
  mkdir -p "$REG/manifests/shapes" "$REG/tags/shapes"
  local json='{"tags":{' i
  for ((i = 0; i < ${#table[@]}; i += 3)); do
    tag=${table[i]}
    d=sha256:$(printf '%s %s' "$body" "$tag" | sha256sum | cut -d' ' -f1)
    [ "$tag" = ok ] && d=sha256:$h
    m="$REG/manifests/shapes/$d"
    case ${table[i + 1]} in
      intact) printf '%s' "$body" >"$m" ;;
      changed) printf '%s' "$body" >"$m" ;;
      dir) mkdir "$m" && printf '%s' "$body" >"$m/sha256:$h" ;;
      large) { printf '{'; head -c 10485760 /dev/zero | tr '\0' ' '; printf '}'; } >"$m" ;;
      fifo) mkfifo "$m" ;;
      deep) # its own digest, but nested past what a push may
        { printf '{"a":'; head -c 300 /dev/zero | tr '\0' '['; head -c 300 /dev/zero | tr '\0' ']'; printf '}'; } >/run/deep
        d=sha256:$(sha256sum </run/deep | cut -c1-64)
        mv /run/deep "$REG/manifests/shapes/$d" ;;
      missing) ;;
    esac
    json+="\"$tag\":\"$d\","
  done
  printf '%s}}' "${json%,}" >"$REG/tags/shapes/tags.json"

  run zaro --no-color -o json registry list
  assert_success
  for ((i = 0; i < ${#table[@]}; i += 3)); do
    assert_equal "${table[i]} $(jq -r --arg t "${table[i]}" '.[] | select(.repository == "shapes" and .tag == $t) | .state' <<<"$output")" \
      "${table[i]} ${table[i + 2]}"
  done
  run zaro --no-color registry status
  assert_success
  assert_line "  Damaged manifests:   5"
  assert_line "    ●  shapes (7 tags, 5 damaged)"
  rm -rf "$REG/manifests/shapes" "$REG/tags/shapes"
}

@test "a one-request upload onto a full disk answers 500 and leaves no upload behind" {
  mount -t tmpfs -o size=1m tmpfs "$REG/uploads"
  head -c 3145728 /dev/urandom >/run/up3m
  local d
  d=sha256:$(sha256sum /run/up3m | cut -d' ' -f1)
  req POST "$PRIV/v2/full/blobs/uploads/?digest=$d" "${AUTH[@]}" --data-binary @/run/up3m
  run ls -A "$REG/uploads"
  umount "$REG/uploads"
  assert_output ""
  assert_equal "$code $(cat /run/body)" '500 {"errors":[{"code":"UNKNOWN","message":"failed to write upload data"}]}'
  [ ! -e "$OBJ/${d#sha256:}" ]
  upload_blob full /run/up3m "$T" 5000
  cmp /run/up3m "$OBJ/${d#sha256:}"
}

@test "tags outside the OCI grammar are refused" {
  local t
  for t in -bad .dot "$(printf 'a%.0s' {1..129})" 'sp%20ace'; do
    expect 400 PUT "$PRIV/v2/tg/manifests/$t" "${AUTH[@]}" --data-binary '{}'
    grep -q '"code":"MANIFEST_INVALID","message":"invalid tag"' /run/body
  done
  [ ! -e "$REG/tags/tg" ]
  expect 201 PUT "$PRIV/v2/tg/manifests/_ok.v1-2" "${AUTH[@]}" --data-binary '{}'
}

@test "tags pushed at once all stay; a failed index save answers 500" {
  local i
  for i in $(seq 1 30); do
    curl -sf -o /dev/null -X PUT "${AUTH[@]}" --data-binary "{\"n\":$i}" "$PRIV/v2/par/manifests/t$i" &
  done
  wait
  expect 200 GET "$PUB/v2/par/tags/list"
  assert_equal "$(grep -o '"t[0-9]*"' /run/body | wc -l)" 30
  mkdir -p "$REG/tags/broken/tags.json"
  expect 500 PUT "$PRIV/v2/broken/manifests/v1" "${AUTH[@]}" --data-binary '{}'
  # The client gets the code and the message; the cause, with its host
  # path, goes to the server's log.
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"UNKNOWN","message":"failed to index manifest"}]}'
  grep -q "^zaro: registry: failed to index manifest: .*$REG/tags/broken/tags.json" /run/reg-5000.log
}

@test "collectors: a non-JSON manifest names itself, unreadable records stop them, young objects stay" {
  local nj old young
  nj=$(printf 'not json at all' | sha256sum | cut -d' ' -f1)
  # The server refuses such a manifest; one stored before it did still counts.
  expect 400 PUT "$PRIV/v2/nj/manifests/v1" "${AUTH[@]}" --data-binary 'not json at all'
  mkdir -p "$REG/manifests/nj"
  printf 'not json at all' >"$REG/manifests/nj/sha256:$nj"
  printf 'not json at all' >"$OBJ/$nj"
  printf 'old garbage' >/run/g1
  old=$(sha256sum /run/g1 | cut -d' ' -f1)
  cp /run/g1 "$OBJ/$old"
  printf 'young garbage' >/run/g2
  young=$(sha256sum /run/g2 | cut -d' ' -f1)
  cp /run/g2 "$OBJ/$young"
  touch -d '3 hours ago' "$OBJ"/*
  touch "$OBJ/$young"

  # A record that cannot be read stops both before anything is deleted.
  ln -s /nonexistent "$REG/manifests/nj/sha256:$(printf '%064d' 5)"
  run zaro --no-color cas gc
  assert_failure
  run zaro --no-color registry gc
  assert_failure
  assert_line --partial "registry gc: read registry records"
  [ -e "$OBJ/$old" ]
  rm "$REG/manifests/nj/sha256:$(printf '%064d' 5)"
  # So does a FIFO at a record's name, which is never opened.
  local fifo="$REG/manifests/nj/sha256:$(printf '%064d' 6)" c
  mkfifo "$fifo"
  for c in "cas gc" "registry gc"; do
    run strace -f -qq -o /run/gc-opens -e trace=open,openat zaro --no-color $c
    assert_failure
    assert_output --partial "$fifo: not a regular file"
    # Looked at (O_PATH), never opened.
    grep -qF "sha256:$(printf '%064d' 6)" /run/gc-opens
    run bash -c "grep -F 'sha256:$(printf '%064d' 6)' /run/gc-opens | grep -v O_PATH"
    assert_output ''
  done
  # The views mark it damaged, unopened too.
  [ ! -e "$REG/tags/nj" ]
  mkdir -p "$REG/tags/nj"
  printf '{"tags":{"ff":"sha256:%064d"}}' 6 >"$REG/tags/nj/tags.json"
  for c in "registry list" "registry status"; do
    run strace -f -qq -o /run/gc-opens -e trace=open,openat zaro --no-color $c
    assert_success
    grep -qF "sha256:$(printf '%064d' 6)" /run/gc-opens
    run bash -c "grep -F 'sha256:$(printf '%064d' 6)' /run/gc-opens | grep -v O_PATH"
    assert_output ''
  done
  rm -r "$REG/tags/nj"
  [ -e "$OBJ/$old" ]
  rm "$fifo"

  run zaro --no-color registry gc --dry-run
  assert_success
  assert_line "  would delete: ${old:0:16} (11 B)"
  refute_line --partial "${young:0:16}"
  refute_line --partial "${nj:0:16}"
  run zaro --no-color cas gc
  assert_success
  [ ! -e "$OBJ/$old" ] && [ -e "$OBJ/$young" ] && [ -e "$OBJ/$nj" ]
  cp /run/g1 "$OBJ/$old"
  touch -d '3 hours ago' "$OBJ/$old"
  run zaro --no-color registry gc
  assert_success
  assert_line "  ✓  ${old:0:16} deleted (11 B)"
  [ -e "$OBJ/$young" ] && [ -e "$OBJ/$nj" ]
}

@test "clients that leave mid-download or mid-append: the server goes on, the upload keeps only what was acknowledged" {
  local client="$BATS_TEST_DIRNAME/../fixtures/registry/leaving-client.py" d i pid loc
  pid=$(head -1 /run/reg.pids)
  head -c 67108864 /dev/urandom >/run/big-blob
  d=sha256:$(sha256sum /run/big-blob | cut -d' ' -f1)
  upload_blob dl /run/big-blob "$T" 5000
  expect 201 PUT "$PRIV/v2/dl/manifests/v1" "${AUTH[@]}" --data-binary "{\"schemaVersion\":2,\"layers\":[{\"digest\":\"$d\"}]}"
  for i in 1 2 3; do
    python3 "$client" download 5001 "/v2/dl/blobs/$d"
    expect 200 HEAD "$PUB/v2/dl/blobs/$d"
  done
  kill -0 "$pid"

  expect 202 POST "$PRIV/v2/ap/blobs/uploads/" "${AUTH[@]}"
  loc=$(hdr Location)
  expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary abcdefghij
  python3 "$client" append 5000 "$loc" "$T" 1000
  wait_until 50 sh -c '[ "$(stat -c %s "$1")" = 10 ]' _ "$REG/uploads/$(basename "$loc")/data"
  expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary klmno
  assert_equal "$(hdr Range)" "0-14"
  expect 201 PUT "$PRIV$loc?digest=sha256:$(printf abcdefghijklmno | sha256sum | cut -d' ' -f1)" "${AUTH[@]}"
}

@test "repository names over 255 characters are refused before anything is written" {
  local long255 long256 deep before name
  long255=$(printf 'a%.0s' {1..255})
  long256=$(printf 'a%.0s' {1..256})
  deep=$(printf 'a/%.0s' {1..1499})a
  before=$(ls "$OBJ" | wc -l)
  for name in "$long256" "$deep" "$long255/b"; do
    expect 400 PUT "$PRIV/v2/$name/manifests/v1" "${AUTH[@]}" --data-binary '{"n":"long"}'
    grep -q '"code":"NAME_INVALID"' /run/body
    expect 400 POST "$PRIV/v2/$name/blobs/uploads/?digest=sha256:$(printf x | sha256sum | cut -d' ' -f1)" "${AUTH[@]}" --data-binary x
    grep -q '"code":"NAME_INVALID"' /run/body
    expect 400 GET "$PUB/v2/$name/tags/list"
  done
  [ ! -e "$REG/manifests/a/a" ] && [ ! -e "$REG/manifests/$long256" ] && [ ! -e "$REG/manifests/$long255" ]
  [ ! -e "$REG/tags/a" ] && [ ! -e "$REG/tags/$long255" ]
  [ -z "$(ls "$REG/uploads")" ]
  assert_equal "$(ls "$OBJ" | wc -l)" "$before"
  expect 201 PUT "$PRIV/v2/$long255/manifests/v1" "${AUTH[@]}" --data-binary '{"n":"long"}'
  expect 200 GET "$PUB/v2/$long255/manifests/v1"
}

@test "a token key that cannot be read stops token and serve, and is never replaced" {
  mv "$REG/tokens/signing.key" /run/signing.key
  mkdir "$REG/tokens/signing.key"
  run zaro registry token
  assert_failure
  assert_line --index 0 --partial "Error: cannot read the token key: $REG/tokens/signing.key is not a key file"
  run zaro registry serve --port 5009
  assert_failure
  assert_line --partial "Error: cannot read the token key"
  [ -d "$REG/tokens/signing.key" ]
  rmdir "$REG/tokens/signing.key"
  mv /run/signing.key "$REG/tokens/signing.key"
}

@test "under an address-space limit, 2,000 half-open connections are refused one by one and the server serves on" {
  local port mode pid ho vm
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /run/ho.key -out /run/ho.pem \
    -days 1 -subj /CN=localhost 2>/dev/null
  start_registry 5010
  local plain=$(tail -1 /run/reg.pids)
  start_registry 5011 --tls --cert /run/ho.pem --key /run/ho.key
  local tls=$(tail -1 /run/reg.pids)
  for mode in plain:5010:http tls:5011:https; do
    port=$(cut -d: -f2 <<<"$mode")
    if [ "${mode%%:*}" = plain ]; then pid=$plain; else pid=$tls; fi
    # Idle, and then 150 MiB more (much of it taken by the threads' malloc
    # arenas): tens to hundreds of request stacks, far fewer than 2,000.
    vm=$(awk '/^VmSize:/{print $2}' "/proc/$pid/status")
    prlimit --pid "$pid" --as=$(( (vm + 150 * 1024) * 1024 ))
    rm -f /run/ho-ready /run/ho-release
    python3 "$BATS_TEST_DIRNAME/../fixtures/registry/half-open.py" "$port" 2000 "${mode%%:*}" /run/ho-ready /run/ho-release 3>&- &
    ho=$!
    # Ready, or the client gave up (a server that died refuses it).
    wait_until 600 bash -c "test -e /run/ho-ready || ! kill -0 $ho"
    kill -0 "$pid"
    [ -e /run/ho-ready ]
    # Some were refused, each alone, and the refusals are reported.
    [ "$(awk '{print $4}' /run/ho-ready)" -gt 0 ]
    [ "$(awk '{print $2}' /run/ho-ready)" -gt 0 ]
    grep -q 'connections and streams refused' "/run/reg-$port.log"
    touch /run/ho-release
    wait "$ho"
    wait_until 100 curl -skf --max-time 5 -o /dev/null "${mode##*:}://127.0.0.1:$port/v2/"
    kill -0 "$pid"
  done
}

@test "connections refused at the per-client cap are reported with the other refusals" {
  # 1,024 descriptors cap the server at 896 connections, 256 of them from one address.
  prlimit --nofile=1024:1024 zaro --no-color registry serve --port 5020 </dev/null >/run/reg-5020.log 2>&1 3>&- 4>&- 5>&- 6>&- &
  echo $! >>/run/reg.pids
  wait_until 100 curl -s -o /dev/null http://127.0.0.1:5020/v2/
  python3 - <<'PY'
import socket, time
held = [socket.create_connection(("127.0.0.1", 5020)) for _ in range(300)]
time.sleep(1)
PY
  wait_until 100 grep -q 'connections and streams refused: .*(last: connection limit of one client address reached)' /run/reg-5020.log
  curl -sf -o /dev/null http://127.0.0.1:5020/v2/
}

status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
rss_below() { [ "$(status_kb VmRSS "$1")" -lt "$2" ]; }

@test "stored manifests are read within a push's bounds: a server start, parallel GETs and both collectors stay small" {
  local deep wide pid hwm0 rss0 rss r i gets
  # Nested 4,000,000 deep, written into the store as an earlier registry kept it.
  { head -c 4000000 /dev/zero | tr '\0' '['; head -c 4000000 /dev/zero | tr '\0' ']'; } >/run/deep
  deep=$(sha256sum </run/deep | cut -c1-64)
  mkdir -p "$REG/manifests/deep" "$REG/tags/deep"
  cp /run/deep "$REG/manifests/deep/sha256:$deep"
  cp /run/deep "$OBJ/$deep"
  printf '{"tags":{"v1":"sha256:%s"}}' "$deep" >"$REG/tags/deep/tags.json"
  # 5,000,000 numbers in 10 MB: a manifest a push may still store.
  { printf '{"schemaVersion":2,"x":['; yes 0, | head -n 4999999 | tr -d '\n'; printf '0]}'; } >/run/wide
  wide=$(sha256sum </run/wide | cut -c1-64)

  # Its start reads every stored manifest (the blob index): the deep one too.
  start_registry 5003
  pid=$(tail -n 1 /run/reg.pids)
  hwm0=$(status_kb VmHWM "$pid")
  rss0=$(status_kb VmRSS "$pid")
  echo "start: VmHWM $hwm0 kB"
  [ "$hwm0" -lt 65536 ]
  expect 201 PUT "http://127.0.0.1:5003/v2/wide/manifests/v1" "${AUTH[@]}" --data-binary @/run/wide
  echo "PUT: VmHWM $(status_kb VmHWM "$pid") kB"
  [ $(($(status_kb VmHWM "$pid") - hwm0)) -lt 65536 ]
  expect 404 HEAD "http://127.0.0.1:5003/v2/deep/manifests/v1"
  # Each GET in flight holds at most two copies of its manifest, and what
  # a burst took goes back once it is answered.
  for r in deep wide; do
    rss=$(status_kb VmRSS "$pid")
    echo 5 >"/proc/$pid/clear_refs"  # VmHWM starts again from VmRSS
    gets=()
    for i in 1 2 3 4 5 6 7 8; do
      curl -s -o "/run/get-$r-$i" -w '%{http_code}' "http://127.0.0.1:5003/v2/$r/manifests/v1" >"/run/code-$r-$i" &
      gets+=($!)
    done
    wait "${gets[@]}"
    echo "$r: VmHWM $(status_kb VmHWM "$pid") kB from VmRSS $rss kB"
    [ $(($(status_kb VmHWM "$pid") - rss)) -lt $((160 * 1024)) ]
    wait_until 5 rss_below "$pid" $((rss0 + 32768))
  done
  for i in 1 2 3 4 5 6 7 8; do
    assert_equal "$(cat /run/code-deep-$i) $(cat /run/code-wide-$i)" "404 200"
    grep -q MANIFEST_UNKNOWN "/run/get-deep-$i"
    cmp "/run/get-wide-$i" /run/wide
  done

  # Both collectors read it as damaged: its own object stays, within a few MB.
  touch -d '3 hours ago' "$OBJ/$deep" "$OBJ/$wide"
  for r in "registry gc" "cas gc"; do
    run /usr/bin/time -f 'maxrss=%M' zaro --no-color $r
    assert_success
    echo "$r: $(grep maxrss <<<"$output")"
    [ "$(sed -n 's/^maxrss=//p' <<<"$output")" -lt 65536 ]
  done
  [ -e "$OBJ/$deep" ] && [ -e "$OBJ/$wide" ]
  run zaro --no-color -o json registry list
  assert_equal "$(jq -r '.[] | select(.repository == "deep") | .state' <<<"$output")" damaged
  rm -rf "$REG/manifests/deep" "$REG/tags/deep" "$REG/manifests/wide" "$REG/tags/wide"
}

@test "a body whose chunk line or trailer never ends is refused 400 within a few MiB, though the route reads no body" {
  local pid kind rss grown
  start_registry 5015
  pid=$(tail -n 1 /run/reg.pids)
  for kind in ext trailer; do
    echo 5 >"/proc/$pid/clear_refs"  # VmHWM starts again from VmRSS
    rss=$(status_kb VmRSS "$pid")
    run "$ZARO_SRC/tests/fakes/http-flood" frame 5015 /v2/ $kind $((64 << 20))
    assert_output 400
    grown=$(( $(status_kb VmHWM "$pid") - rss ))
    echo "$kind: grew by $grown KiB"
    (( grown < 4 << 10 ))
  done
}

@test "2,000 uploads that stall after a MiB: bodies in memory stay within the budget, the rest are told to retry, memory goes back" {
  local pid rss0 peak
  start_registry 5016 --public=false
  pid=$(tail -n 1 /run/reg.pids)
  # Warmed by an upload of its own, so what serving one takes is in its memory.
  head -c $((3 << 20)) /dev/urandom >/run/warm
  expect 201 POST "http://127.0.0.1:5016/v2/warm/blobs/uploads/?digest=sha256:$(sha256sum </run/warm | cut -c1-64)" \
    "${AUTH[@]}" --data-binary @/run/warm
  rss0=$(status_kb VmRSS "$pid")
  echo 5 >"/proc/$pid/clear_refs"
  "$ZARO_SRC/tests/fakes/http-flood" uploads 5016 "$T" 2000 100000000 $((1 << 20)) >/run/uploads 2>&1 3>&- &
  local flood=$!
  wait_until 1200 test -s /run/uploads
  cat /run/uploads
  peak=$(status_kb VmHWM "$pid")
  kill "$flood"
  wait "$flood" || true
  # One client holds its share (16 MiB, and 1 MiB of the reserve) in what
  # a few uploads have sent; every other upload is refused with 429, to be
  # tried again.
  [[ $(cat /run/uploads) =~ ^held:([0-9]+)\ 429:([0-9]+)$ ]]
  (( BASH_REMATCH[1] >= 10 && BASH_REMATCH[1] <= 40 && BASH_REMATCH[1] + BASH_REMATCH[2] == 2000 ))
  echo "peak: $(( (peak - rss0) >> 10 )) MiB above the start"
  (( peak - rss0 < 64 << 10 ))
  wait_until 100 rss_below "$pid" $((rss0 + (16 << 10))) ||
    { echo "still $(( ($(status_kb VmRSS "$pid") - rss0) >> 10 )) MiB above the start"; false; }
  # The refusals are reported, a line a while.
  grep -q 'connections and streams refused: .*(last: request body: no room in the budget of bodies in memory)' \
    /run/reg-5016.log
}
