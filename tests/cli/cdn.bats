# sandbox: plain
load helpers
load ../fixtures/cdn/lib
bats_require_minimum_version 1.5.0

OBJ=/var/lib/zaro/cas/objects
REFS=/var/lib/zaro/cas/refs
ENC=/etc/zaro/encryption

setup_file() {
  start_cdn
  write_cdn_config
}

teardown_file() {
  stop_cdn
}

rule() { printf '─%.0s' $(seq 60); }

# Empties the local store, keeping its directories.
clear_store() { rm -rf "${OBJ:?}"/* "${OBJ:?}"/.[!.]* "${REFS:?}"/* 2>/dev/null || true; }

# The object names of the store, sorted.
objects() { ls -A "$OBJ" | sort; }

@test "keys: status and list with no keys, and init refused for a non-root user" {
  run zaro security keys status --no-color
  assert_success
  assert_output "$(printf '⚡ Encryption Key Status\n%s\n\n  AGE binary:         ✓ installed (1.1.1)\n\n  cdn:                 ✗ not configured\n  master-recovery:     ✗ not configured\n  user-byok:           ✗ not configured\n\n  Encryption ready:   ✗ — run: zaro security keys init' "$(rule)")"
  run zaro security keys list
  assert_output "$(printf '\e[1mNAME             TYPE       STATUS   PUBLIC KEY\e[0m\ncdn              identity   \e[31mmissing\e[0m  —\nmaster-recovery  recipient  \e[31mmissing\e[0m  —\nuser-byok        recipient  \e[31mmissing\e[0m  —')"
  run setpriv --reuid=4242 --regid=4242 --clear-groups -- "$ZARO" security keys init
  assert_failure 1
  assert [ ! -e $ENC/cdn.key ]
}

@test "keys init: a failed age-keygen leaves nothing that blocks the next init" {
  printf '#!/bin/sh\necho "not a key"\necho "age-keygen: out of entropy" >&2\nexit 1\n' >/usr/local/bin/age-keygen
  chmod 755 /usr/local/bin/age-keygen
  run zaro security keys init --no-color
  rm /usr/local/bin/age-keygen
  assert_failure 1
  assert_line 'Error: key generation failed: age-keygen: age-keygen: out of entropy'
  run ls -A $ENC
  assert_output '.lock'
}

@test "keys init: makes the pair once, rebuilds a lost cdn.pub, never replaces cdn.key" {
  run zaro security keys init --no-color
  assert_success
  pub=$(cat $ENC/cdn.pub)
  [[ $pub == age1* ]]
  assert_output "$(printf '⚡ Generating CDN Encryption Keys\n\n  ✓ CDN encryption key generated.\n\n  Public key:  %s\n  Private key: /etc/zaro/encryption/cdn.key\n  Public file: /etc/zaro/encryption/cdn.pub\n\n  ⚠  Back up the private key! If lost, encrypted CDN blobs cannot be decrypted.\n  Consider also setting a master recovery key: zaro security keys set-recovery' "$pub")"
  refute_output --partial AGE-SECRET-KEY
  assert_equal "$(stat -c %a $ENC $ENC/cdn.key $ENC/cdn.pub | tr '\n' ' ')" '700 600 644 '
  grep -q "^# public key: $pub\$" $ENC/cdn.key
  sum=$(sha256sum $ENC/cdn.key)

  run zaro security keys init --no-color
  assert_success
  assert_output "$(printf '⚡ CDN Encryption Keys\n\n  Keys already exist. Public key:\n  %s\n\n  To regenerate, remove /etc/zaro/encryption/cdn.key and re-run.' "$pub")"

  for broken in remove empty; do
    if [ $broken = remove ]; then rm $ENC/cdn.pub; else : >$ENC/cdn.pub; fi
    run zaro security keys init --no-color
    assert_success
    assert_line '  ✓ Public key file rebuilt from the private key. Public key:'
    assert_equal "$(cat $ENC/cdn.pub)" "$pub"
    assert_equal "$(sha256sum $ENC/cdn.key)" "$sum"
  done
}

@test "keys import and set-recovery, then status and list with all three keys" {
  age-keygen -o /run/recovery.key 2>/dev/null
  grep 'public key:' /run/recovery.key | awk '{print $4}' >/run/recovery.pub
  age-keygen -o /run/user.key 2>/dev/null
  { echo; grep 'public key:' /run/user.key | awk '{print "  " $4 "  "}'; } >/run/user.pub
  user=$(grep 'public key:' /run/user.key | awk '{print $4}')
  rec=$(cat /run/recovery.pub)
  cdn=$(cat $ENC/cdn.pub)

  run zaro security keys import /run/user.key
  assert_failure 1
  assert_line --partial 'Error: invalid AGE public key: must start with '"'age1'"' (got "# created: '
  run zaro security keys import /run/none.pub
  assert_line 'Error: public key file not found: /run/none.pub'
  run zaro security keys import /run/user.pub --no-color
  assert_success
  assert_output "$(printf '⚡ BYOK Key Imported\n\n  ✓  User public key imported.\n  Public key: %s\n\n  CDN blobs will now be encrypted to 3 recipients:\n    1. Your key (BYOK)\n    2. Platform CDN key\n    3. Master recovery key' "$user")"
  assert_equal "$(cat $ENC/user.pub)" "$user"
  run zaro security keys set-recovery /run/recovery.pub --no-color
  assert_success
  assert_output "$(printf '⚡ Master Recovery Key Set\n\n  ✓  Master recovery public key installed.\n  File: /etc/zaro/encryption/master-recovery.pub\n\n  ⚠  Keep the private key OFFLINE. Store in HSM or secure backup.')"
  assert_equal "$(stat -c %a $ENC/user.pub $ENC/master-recovery.pub | tr '\n' ' ')" '644 644 '

  s50() { printf '%s...%s' "${1:0:20}" "${1: -10}"; }
  run zaro security keys status --no-color
  assert_output "$(printf '⚡ Encryption Key Status\n%s\n\n  AGE binary:         ✓ installed (1.1.1)\n\n  cdn:                 ✓ configured\n                       %s\n  master-recovery:     ✓ configured\n                       %s\n  user-byok:           ✓ configured\n                       %s\n\n  Encryption ready:   ✓ (3 recipient(s))' "$(rule)" "$(s50 "$cdn")" "$(s50 "$rec")" "$(s50 "$user")")"
  run zaro security keys status
  assert_line --partial $'\e[32m✓ configured\e[0m'
  s40() { printf '%s...%s' "${1:0:20}" "${1: -8}"; }
  run zaro security keys list --no-color
  assert_output "$(printf 'NAME             TYPE       STATUS      PUBLIC KEY\ncdn              identity   configured  %s\nmaster-recovery  recipient  configured  %s\nuser-byok        recipient  configured  %s' "$(s40 "$cdn")" "$(s40 "$rec")" "$(s40 "$user")")"
  run zaro security keys list -o json --no-color
  assert_output --partial '"status": "configured"'
}

# A small tree: text, random bytes past a pipe buffer, an empty file and a
# file that is itself a zstd frame.
make_tree() {
  rm -rf /run/src && mkdir -p /run/src/sub
  echo hello >/run/src/a
  head -c 300000 /dev/urandom >/run/src/sub/rand
  : >/run/src/empty
  seq 1 20000 | zstd -q -c >/run/src/sub/numbers.zst
  zaro cas build /run/src -q >/dev/null
}

hash_of() { sha256sum "$1" | cut -c1-64; }

@test "encrypted round trip: push, pull into an empty store; recovery identity and zstd read the CDN copy" {
  make_tree
  run zaro cas push src --no-color
  assert_success
  assert_line --partial 'Pushing manifest: src (src-'
  assert_line '  Pushing manifest src ... ✓'
  assert_line 'Push complete: 4 pushed, 0 skipped (on CDN), 4 total'
  refute_output --partial "$CDN_KEY"
  # What the CDN holds is age, and the recovery identity reads it.
  h=$(hash_of /run/src/sub/rand)
  head -c 22 "$ZONE_DIR/sha256:$h" | grep -q 'age-encryption.org/v1'
  age -d -i /run/recovery.key "$ZONE_DIR/sha256:$h" | zstd -d | cmp - /run/src/sub/rand
  age -d -i /run/user.key "$ZONE_DIR/sha256:$(hash_of /run/src/a)" | zstd -d | cmp - /run/src/a

  run zaro cas push src --no-color
  assert_line 'Push complete: 0 pushed, 4 skipped (on CDN), 4 total'
  assert_failure 1  # nginx answers 204 when the manifest is replaced
  assert_line --partial 'ERROR: push manifest: cdn push manifest src: HTTP 204'

  expected=$(objects)
  clear_store
  run zaro cas pull src --no-color
  assert_success
  assert_line 'Pull complete: 4 pulled, 0 cached, 4 total'
  assert_equal "$(objects)" "$expected"
  for f in a sub/rand empty sub/numbers.zst; do cmp "$OBJ/$(hash_of /run/src/$f)" /run/src/$f; done
  assert_equal "$(stat -c %a "$OBJ/$h")" 644
  run zaro cas verify -q --no-color
  assert_success
  run ls $REFS
  assert_output --regexp '^src-[0-9a-f]{12}\.json$'
  run zaro cas pull "$h" --no-color
  assert_output "  ≡  ${h:0:12} (already in CAS)"
}

@test "plain and --no-compress round trips" {
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  make_tree
  run zaro cas push src --no-encrypt
  assert_success
  z=$(hash_of /run/src/sub/numbers.zst)
  cmp "$ZONE_DIR/sha256:$z" /run/src/sub/numbers.zst  # stored as it is
  clear_store
  run zaro cas pull src --no-encrypt
  assert_success
  cmp "$OBJ/$z" /run/src/sub/numbers.zst
  # An encrypted pull of a plain blob fails at decryption and writes nothing.
  clear_store
  run zaro cas pull "$z" --no-color
  assert_failure 1
  assert_line --partial "Error: encrypted pull ${z:0:12}: age decrypt: "
  assert_equal "$(objects)" ""

  # A blob that starts with the zstd magic, pushed without compression,
  # comes back as it is.
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  make_tree
  run zaro cas push src --no-compress
  assert_success
  age -d -i /run/recovery.key "$ZONE_DIR/sha256:$z" | cmp - /run/src/sub/numbers.zst
  clear_store
  run zaro cas pull src
  assert_success
  cmp "$OBJ/$z" /run/src/sub/numbers.zst
}

# Builds an encrypted CDN blob named NAME from PLAIN (already in the inner form).
put_encrypted() {
  age -e -r "$(cat $ENC/cdn.pub)" -o "$ZONE_DIR/sha256:$1" "$2"
}

@test "a replaced blob, a bad manifest, a decompression bomb and a full disk leave no object" {
  clear_store
  a=$(hash_of /run/src/a)
  echo "something else" | zstd -q -c >/run/other.zst
  put_encrypted "$a" /run/other.zst
  run zaro cas pull "$a" --no-color
  assert_failure 1
  assert_line --partial "Error: encrypted pull ${a:0:12}: plaintext integrity check failed (got "
  assert_equal "$(objects)" ""

  # A window beyond the decoder's limit, and a frame that would fill the disk.
  head -c 1M /dev/urandom | zstd -q --long=30 -c >/run/wide.zst
  put_encrypted "$a" /run/wide.zst
  run zaro cas pull "$a" --no-color
  assert_failure 1
  assert_line --partial "zstd decompress: Frame requires too much memory for decoding"
  head -c 8M /dev/zero | zstd -q -c >/run/bomb.zst
  put_encrypted "$a" /run/bomb.zst
  mount -t tmpfs -o size=2m tmpfs "$OBJ"
  run zaro cas pull "$a" --no-color
  ls -A "$OBJ" >/run/left
  umount "$OBJ"
  assert_failure 1
  assert_line --partial "Error: write blob ${a:0:12}: stopped at "
  assert_equal "$(cat /run/left)" ""

  # Manifests that would write outside refs or name no object are refused
  # before anything is saved.
  mkdir -p "$ZONE_DIR/v2/public/evil"
  for body in '{"name":"../x","objects":{}}' '{"name":"evil","objects":{"a":"../../../etc/shadow"}}' \
      '{"name":"evil","objects":{"/etc/passwd":"'"$a"'"}}' '{"name":"evil","objects":{"a/../../b":"'"$a"'"}}'; do
    printf '%s' "$body" >"$ZONE_DIR/v2/public/evil/latest.json"
    run zaro cas pull evil --no-color
    assert_failure 1
    assert_line --partial 'Error: refusing manifest "evil" from the CDN: '
    run zaro cas sync evil --no-color
    assert_failure 1
    assert_equal "$(ls -A $REFS)" ""
  done
  rm -rf "$ZONE_DIR/v2/public/evil"
}

@test "a killed pull leaves no object and no temporary file" {
  clear_store
  head -c 4M /dev/urandom >/run/big
  big=$(hash_of /run/big)
  cp /run/big "$ZONE_DIR/sha256:$big"
  write_cdn_config http://127.0.0.1:8082
  # Killed at a fixed point: the whole blob fetched and checked, at the link
  # that would give it its name.
  run strace -f -o /dev/null -e trace=linkat -e inject=linkat:signal=SIGKILL:when=1 \
    zaro cas pull "$big" --no-encrypt
  assert_equal "$status" 137
  write_cdn_config
  assert_equal "$(ls -A $OBJ)" ""
  run zaro cas pull "$big" --no-encrypt --no-color
  assert_success
  cmp "$OBJ/$big" /run/big
}

@test "partial failures print every line, exit 1, and push publishes no manifest with missing blobs" {
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  clear_store
  make_tree
  rand=$(hash_of /run/src/sub/rand)
  rm "$OBJ/$rand"
  run zaro cas push src --no-color
  assert_failure 1
  assert_line "  [4/4] ✗  sub/rand → ${rand:0:12} (missing locally)"
  assert_line 'Push complete: 3 pushed, 0 skipped (on CDN), 4 total'
  assert_line '  ERROR: push manifest: not published, 1 of 4 objects are not on the CDN'
  assert [ ! -e "$ZONE_DIR/v2/public/src/latest.json" ]
  # Once the CDN has the blob, a push without it locally publishes.
  cp /run/src/sub/rand "$ZONE_DIR/sha256:$rand"
  run zaro cas push src --no-color
  assert_success
  assert [ -e "$ZONE_DIR/v2/public/src/latest.json" ]

  # The CDN loses a blob: pull and sync report it and fail.
  a=$(hash_of /run/src/a)
  rm "$ZONE_DIR/sha256:$a"
  clear_store
  run zaro cas pull src --no-color
  assert_failure 1
  assert_line "  ERROR: a: cdn pull blob ${a:0:12}: HTTP 404"
  assert_line 'Pull complete: 2 pulled, 0 cached, 4 total'
  assert_line 'Error: pull incomplete: 2 of 4 objects failed'  # sub/rand is plain, a is gone
  clear_store
  run zaro cas sync src --no-color
  assert_failure 1
  assert_line "  ✗  a: cdn pull blob ${a:0:12}: HTTP 404"
  assert_line '  Synced: 1 new, 0 already local, 4 total objects'
  run ls $REFS
  assert_output --regexp '^src-[0-9a-f]{12}\.json$'
}

@test "pull and sync stop after 50 failed objects in a row and name what they left untried" {
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  clear_store
  # Entries p01..p80 in path order, only p20 on the CDN: the run of failures
  # starts again after it and reaches 50 at p70.
  printf here >/run/here
  here=$(hash_of /run/here)
  cp /run/here "$ZONE_DIR/sha256:$here"
  mkdir -p "$ZONE_DIR/v2/public/gone"
  sep=
  { printf '{"name":"gone","objects":{'
    for i in $(seq -w 1 80); do
      d=$here
      [ "$i" = 20 ] || d=$(printf 'gone %s' "$i" | sha256sum | cut -c1-64)
      printf '%s"p%s":"%s"' "$sep" "$i" "$d"
      sep=,
    done
    printf '}}'; } >"$ZONE_DIR/v2/public/gone/latest.json"
  run zaro cas pull gone --no-encrypt --no-color
  assert_failure 1
  assert_line --partial "  [20/80] Pulling p20 → ${here:0:12} ... ✓"
  assert_line '  ERROR: stopped after 50 failures in a row, 10 objects not tried'
  assert_line 'Pull complete: 1 pulled, 0 cached, 80 total'
  assert_line 'Error: pull incomplete: 69 of 80 objects failed, 10 not tried (stopped after 50 failures in a row)'
  refute_output --partial p71
  clear_store
  run zaro cas sync gone --no-color
  assert_failure 1
  assert_line '  Synced: 1 new, 0 already local, 80 total objects'
  assert_line 'Error: sync incomplete: 69 of 80 objects failed, 10 not tried (stopped after 50 failures in a row)'
  refute_output --partial p71
  rm -rf "$ZONE_DIR/v2/public/gone"
}

@test "the access key follows no redirect and never shows" {
  write_cdn_config http://127.0.0.1:8080 redir
  echo redirected >/run/r
  h=$(hash_of /run/r)
  cp /run/r "$OBJ/$h"
  run zaro cas push "$h" --no-encrypt --no-color
  assert_failure 1
  assert_line --partial "Error: cdn push blob ${h:0:12}: HTTP 307: <html>"
  refute_output --partial "$CDN_KEY"
  run grep '^8081 ' $CDN/access.log
  assert_output ''
  # A wrong key is refused by the server; the key is not in the message.
  write_cdn_config
  sed -i "s/$CDN_KEY/wrong-key-123/" /etc/zaro/config.yaml
  run zaro cas push "$h" --no-encrypt --no-color
  assert_failure 1
  assert_line --partial "HTTP 401"
  refute_output --partial wrong-key-123
  write_cdn_config
}

@test "keys import and set-recovery read only a small regular file" {
  head -c 100000 /dev/zero | tr '\0' a >/run/huge.pub
  mkfifo /run/fifo.pub
  for cmd in import set-recovery; do
    for f in /dev/zero /run/fifo.pub /run/huge.pub; do
      run timeout 20 zaro security keys $cmd $f
      assert_failure 1
      case $f in
        /run/huge.pub) assert_output --partial "$f: larger than 65536 bytes" ;;
        *) assert_output --partial "$f: not a regular file" ;;
      esac
    done
  done
  rm /run/fifo.pub
}

@test "cas pull refuses key and identity files that are not small regular files, without waiting on them" {
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  make_tree
  zaro cas push src >/dev/null || true
  h=$(hash_of /run/src/a)
  head -c 100000 /dev/zero | tr '\0' a >/run/huge.key
  for f in cdn.key cdn.pub user.pub; do
    for kind in fifo huge; do
      clear_store
      mv "$ENC/$f" /run/saved.key
      if [[ $kind == fifo ]]; then mkfifo "$ENC/$f"; else cp /run/huge.key "$ENC/$f"; fi
      run timeout 20 zaro cas pull "$h" --no-color
      rm "$ENC/$f" && mv /run/saved.key "$ENC/$f"
      assert_failure 1
      if [[ $kind == fifo ]]; then
        assert_output --partial "$ENC/$f: not a regular file"
      else
        assert_output --partial "$ENC/$f: larger than 65536 bytes"
      fi
      [ -z "$(objects)" ]
    done
  done
  run zaro cas pull "$h" --no-color
  assert_success
  cmp "$OBJ/$h" /run/src/a
}

@test "encrypted, compressed round trip at the codec's block sizes, of zeros, text and random bytes, and a fresh ext4 image" {
  rm -f "$ZONE_DIR"/sha256:* && rm -rf "$ZONE_DIR/v2"
  clear_store
  rm -rf /run/blk && mkdir -p /run/blk
  seq 200000 | sed 's/$/ a line of text/' | head -c 2M >/run/text
  head -c 2M /dev/urandom >/run/random
  local size kind
  for size in 131071 131072 131073 262144 1048576 1048577; do
    head -c "$size" /dev/zero >"/run/blk/zeros-$size"
    for kind in text random; do head -c "$size" "/run/$kind" >"/run/blk/$kind-$size"; done
  done
  truncate -s 20M /run/blk/disk.img
  mkfs.ext4 -q -F /run/blk/disk.img
  zaro cas build /run/blk -q >/dev/null
  run zaro cas push blk --no-color
  assert_success
  clear_store
  run zaro cas pull blk --no-color
  assert_success
  assert_line 'Pull complete: 19 pulled, 0 cached, 19 total'
  for f in /run/blk/*; do cmp "$OBJ/$(hash_of "$f")" "$f"; done
}

@test "parallel pulls of one object download it once, and all of them succeed" {
  clear_store
  head -c 256K /dev/urandom >/run/par
  h=$(hash_of /run/par)
  age -e -r "$(cat $ENC/cdn.pub)" -o "$ZONE_DIR/sha256:$h" /run/par
  write_cdn_config http://127.0.0.1:8082
  : >$CDN/access.log
  pids=()
  for i in $(seq 10); do
    zaro cas pull "$h" --no-color >/run/par.$i.log 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  write_cdn_config
  cmp "$OBJ/$h" /run/par
  run grep -c "^8082 GET /sha256:$h 200" $CDN/access.log
  assert_output 1
  assert_equal "$(ls -A $OBJ)" "$h"
}

@test "downloads and decompressed output stop at their bounds, and nothing is written" {
  a=$(hash_of /run/src/a)
  head -c 64M /dev/zero | zstd -q -c >/run/undeclared.zst  # no declared size: held to a ratio
  head -c 8M /dev/zero >/run/eight && zstd -q -c /run/eight >/run/declared.zst
  head -c 3M /dev/urandom >/run/three
  cases=(
    "/run/undeclared.zst|encrypted||zstd decompress: output exceeds 1024 times its input in a frame of no declared size"
    "/run/declared.zst|encrypted|4M|zstd decompress: output exceeds 4.0 MiB"
    "/run/three|plain|2M|cdn pull blob ${a:0:12}: larger than the maximum blob size of 2.0 MiB (cdn.max_blob_size)"
    "/run/three|encrypted|2M|cdn pull blob ${a:0:12}: larger than the maximum blob size of 2.0 MiB (cdn.max_blob_size)"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r file how max want <<<"$c"
    clear_store
    write_cdn_config
    [ -z "$max" ] || echo "  max_blob_size: $max" >>/etc/zaro/config.yaml
    if [ "$how" = plain ]; then
      cp "$file" "$ZONE_DIR/sha256:$a"
      run zaro cas pull "$a" --no-encrypt --no-color
    else
      put_encrypted "$a" "$file"
      run zaro cas pull "$a" --no-color
    fi
    assert_failure 1
    assert_line --partial "$want"
    assert_equal "$(ls -A $OBJ)" ""
  done
  write_cdn_config
}

@test "a body that runs on stops at its declared length, or before the store's file system fills" {
  mkdir -p /run/endless
  echo "a blob served by a host whose bodies run on" >/run/endless/blob
  h=$(hash_of /run/endless/blob)
  mv /run/endless/blob "/run/endless/sha256:$h"
  "$ZARO_SRC/tests/fakes/endless-http" 8093 /run/endless &
  server=$!
  wait_until 50 curl -sS -o /dev/null -r 0-0 http://127.0.0.1:8093/plain/x
  cases=(
    "endless|--no-encrypt|Error: write blob ${h:0:12}: stopped at "
    "endless||Error: write blob ${h:0:12}: stopped at "
    "declared|--no-encrypt|Error: cdn pull blob ${h:0:12}: response body longer than its declared length of 44 bytes"
    "plain|--no-encrypt|"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r mode flag want <<<"$c"
    clear_store
    write_cdn_config "http://127.0.0.1:8093/$mode"
    # A small file system of its own, so filling it would be quick.
    mount -t tmpfs -o size=32m tmpfs "$OBJ"
    run zaro cas pull "$h" $flag --no-color
    ls -A "$OBJ" >/run/left
    umount "$OBJ"
    if [[ -z $want ]]; then
      assert_success
      assert_equal "$(cat /run/left)" "$h"
      continue
    fi
    assert_failure 1
    assert_line --partial "$want"
    [[ $mode != endless ]] || assert_line --regexp ': the file system of /var/lib/zaro/cas/objects has [0-9.]+ MiB free and keeps 3.2 MiB for other writers$'
    assert_equal "$(cat /run/left)" ""
  done
  kill "$server"
  write_cdn_config
}

@test "a cut-off copy on the CDN is uploaded again before the manifest is published" {
  local pub=/run/pub enc rand
  mkdir -p $pub
  python3 -m http.server --bind 127.0.0.1 --directory $pub 8083 >/dev/null 2>&1 &
  local server=$!
  wait_until 100 curl -sS -o /dev/null http://127.0.0.1:8083/
  for enc in --no-encrypt --no-encrypt=false; do
    rm -f "$ZONE_DIR"/sha256:* $pub/* && rm -rf "$ZONE_DIR/v2"
    clear_store
    make_tree
    write_cdn_config
    run zaro cas push src $enc --no-color
    assert_success
    # The public side holds every blob, one of them cut off after 1,000 bytes;
    # storage has lost that one and the manifest.
    rand=$(hash_of /run/src/sub/rand)
    cp "$ZONE_DIR"/sha256:* $pub/
    head -c 1000 "$ZONE_DIR/sha256:$rand" >"$pub/sha256:$rand"
    rm "$ZONE_DIR/sha256:$rand" && rm -rf "$ZONE_DIR/v2"
    write_cdn_config http://127.0.0.1:8083
    run zaro cas push src $enc --no-color
    assert_success
    assert_line 'Push complete: 1 pushed, 3 skipped (on CDN), 4 total'
    assert_line --regexp "^  \[[0-9]/4\] Pushing sub/rand → ${rand:0:12} \(.*\) \.\.\. ✓$"
    assert [ -e "$ZONE_DIR/v2/public/src/latest.json" ]
    write_cdn_config
    clear_store
    run zaro cas pull src $enc --no-color
    assert_success
    cmp "$OBJ/$rand" /run/src/sub/rand
  done
  kill $server
  write_cdn_config
}

@test "CDN reads never follow a redirect to a link-local address, directly or through a proxy" {
  ip addr add 169.254.169.254/32 dev lo
  python3 -m http.server --bind 169.254.169.254 80 >/run/meta.log 2>&1 &
  local meta=$!
  cat >/run/redirect.py <<'PY'
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", "http://169.254.169.254/latest/meta-data/")
        self.end_headers()
    do_HEAD = do_GET
http.server.HTTPServer(("127.0.0.1", 8084), H).serve_forever()
PY
  # A plain forwarding proxy that logs each request line and follows nothing itself.
  cat >/run/proxy.py <<'PY'
import http.client, http.server, sys, urllib.parse
class P(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open("/run/proxy.log", "a") as f:
            f.write(self.command + " " + self.path + "\n")
        u = urllib.parse.urlsplit(self.path)
        c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=10)
        c.request(self.command, u.path or "/")
        r = c.getresponse()
        body = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("connection", "content-length", "transfer-encoding"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    do_HEAD = do_GET
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 8086), P).serve_forever()
PY
  python3 /run/redirect.py >/dev/null 2>&1 &
  local redirect=$!
  python3 /run/proxy.py >/run/proxy.out 2>&1 &
  local proxy=$!
  wait_until 100 curl -sS -o /dev/null http://169.254.169.254/
  wait_until 100 curl -sS -o /dev/null http://127.0.0.1:8084/
  wait_until 100 curl -sS -o /dev/null -x http://127.0.0.1:8086 http://127.0.0.1:8084/
  cat >/etc/zaro/config.yaml <<CONF
cdn:
  blobs_url: http://127.0.0.1:8084
  manifests_url: http://127.0.0.1:8084
CONF
  clear_store
  for via in none http_proxy ALL_PROXY; do
    : >/run/meta.log
    : >/run/proxy.log
    local env=()
    [[ $via == none ]] || env=("$via=http://127.0.0.1:8086")
    run env "${env[@]}" zaro cas pull meta --no-encrypt --no-color
    assert_failure
    assert_output --partial 'redirect to the link-local address 169.254.169.254 refused'
    run env "${env[@]}" zaro cas pull "$(printf 'a%.0s' $(seq 64))" --no-encrypt --no-color
    assert_failure
    assert_output --partial 'redirect to the link-local address 169.254.169.254 refused'
    run cat /run/meta.log
    assert_output ''
    # Through the proxy: the CDN was asked, the metadata address never.
    run cat /run/proxy.log
    if [[ $via == none ]]; then
      assert_output ''
    else
      assert_line --partial 'http://127.0.0.1:8084/'
      refute_output --partial '169.254'
    fi
  done
  kill $meta $redirect $proxy
  ip addr del 169.254.169.254/32 dev lo
  write_cdn_config
}
