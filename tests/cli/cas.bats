# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

OBJ=/var/lib/zaro/cas/objects
REFS=/var/lib/zaro/cas/refs

setup() {
  ! mountpoint -q /var/lib/zaro/cas || umount /var/lib/zaro/cas
  rm -rf /var/lib/zaro/cas /etc/zaro/cas-retention.yaml /run/cas-test
  mkdir -p /run/cas-test
  make_busybox_rootfs /run/cas-test/rootfs
}

@test "cas on a fresh host reports an empty store" {
  run zaro --no-color cas status
  assert_success
  assert_output "$(printf '=== CAS Store Status ===\n\n  CAS store not initialized.\n  Expected path: /var/lib/zaro/cas/objects')"
  run zaro --no-color cas gc
  assert_output "CAS store not initialized. Nothing to collect."
  run zaro --no-color cas verify
  assert_output "CAS store not initialized. Nothing to verify."
  run zaro --no-color cas dedup
  assert_success
  assert_line "  Total file references:    0"
  run zaro --no-color cas analytics
  assert_success
  assert_line "  (no blobs)"
  refute_line --partial "Manifests"
}

@test "cas build stores the busybox tree once and a re-build writes nothing" {
  run zaro --no-color cas build /run/cas-test/rootfs
  assert_success
  assert_line --index 0 "Building CAS objects from: /run/cas-test/rootfs"
  assert_line --regexp '^  ✓  bin/\[ → [0-9a-f]{12}$'
  assert_line --regexp '^  ≡  bin/busybox → [0-9a-f]{12} \(dedup\)$'
  assert_line --regexp '^Manifest: /var/lib/zaro/cas/refs/rootfs-[0-9a-f]{12}\.json$'
  manifest=$(ls $REFS)
  # The file name is the hash of exactly the bytes in it.
  [[ $manifest == rootfs-$(sha256sum <"$REFS/$manifest" | cut -c1-12).json ]]
  [[ $(tail -c1 "$REFS/$manifest" | od -An -c | tr -d ' ') == "}" ]]
  busybox_digest=$(sha256sum /run/cas-test/rootfs/bin/busybox | cut -d' ' -f1)
  assert [ -f "$OBJ/$busybox_digest" ]

  before=$(stat -c %.9Z "$OBJ/$busybox_digest")
  files=$(find /run/cas-test/rootfs ! -type d | wc -l)
  run zaro --no-color cas build /run/cas-test/rootfs
  assert_success
  assert_line "Build complete: 0 stored, $files deduplicated, $files total objects"
  # Every file is a dedup line and none is stored anew.
  refute_line --regexp '^  ✓'
  assert_equal "$(grep -c '^  ≡  ' <<<"$output")" "$files"
  assert_equal "$(stat -c %.9Z "$OBJ/$busybox_digest")" "$before"
  # One manifest per created_at second: equal bytes give the same file name.
  assert_equal "$(ls $REFS | wc -l)" "$(grep -h '"created_at"' $REFS/* | sort -u | wc -l)"
}

@test "cas build keeps links inside the tree and skips special files" {
  echo secret >/run/cas-test/secret
  ln -s /run/cas-test/secret /run/cas-test/rootfs/abs
  ln -s ../../secret /run/cas-test/rootfs/rel
  mkfifo /run/cas-test/rootfs/fifo
  mknod /run/cas-test/rootfs/whiteout c 0 0
  run zaro --no-color cas build /run/cas-test/rootfs
  assert_success
  assert_line "  ✗  abs: open /run/cas-test/rootfs/abs: no such file or directory"
  assert_line --regexp '^  ✗  rel: '
  refute_line --regexp '^  .  fifo'
  refute_line --regexp '^  .  whiteout'
  refute [ -e "$OBJ/$(sha256sum </run/cas-test/secret | cut -d' ' -f1)" ]
}

@test "cas build on a full store exits 1 and its manifest names only stored objects" {
  mkdir -p /run/cas-test/big
  for i in 1 2 3 4; do head -c 300K /dev/urandom >/run/cas-test/big/f$i; done
  mkdir -p /var/lib/zaro/cas
  mount -t tmpfs -o size=1M tmpfs /var/lib/zaro/cas
  run zaro --no-color cas build /run/cas-test/big
  assert_failure 1
  assert_line --regexp '^  ✗  f[0-9]: cas put: copy: write .*: no space left on device$'
  assert_line --regexp '^Error: [1-9] files were not stored$'
  manifest=$(ls $REFS/big-*.json)
  for d in $(grep -o '"[0-9a-f]\{64\}"' "$manifest" | tr -d '"'); do
    assert [ -s "$OBJ/$d" ]
  done
  refute [ -e "$(ls -d $OBJ/.cas-put-* 2>/dev/null | head -1)" ]
  umount /var/lib/zaro/cas
}

@test "cas build refuses file names that are not UTF-8" {
  mkdir -p /run/cas-test/names
  echo one >/run/cas-test/names/$'bad\xfe'
  echo two >/run/cas-test/names/$'bad\xff'
  echo ok >/run/cas-test/names/ok
  run zaro --no-color cas build /run/cas-test/names
  assert_failure 1
  assert_line '  ✗  "bad\xfe": file name is not valid UTF-8'
  assert_line '  ✗  "bad\xff": file name is not valid UTF-8'
  assert_line "Build complete: 1 stored, 0 deduplicated, 1 total objects"
  assert_line "Error: 2 files were not stored"
  run zaro --no-color cas gc
  assert_success
  assert_equal "$(grep -c '"ok"' $REFS/names-*.json)" 1
}

@test "cas build shows a file name's terminal controls escaped" {
  mkdir -p /run/cas-test/ctl
  echo one >/run/cas-test/ctl/$'x\e[2J\e]0;owned\ay'
  for colour in --no-color ''; do
    rm -rf /var/lib/zaro/cas
    run zaro $colour cas build /run/cas-test/ctl
    assert_success
    assert_line --regexp '^  .*  x\\x1b\[2J\\x1b\]0;owned\\x07y .* [0-9a-f]{12}$'
    refute_output --partial $'\e[2J'
  done
}

@test "cas build makes objects durable before the manifest names them" {
  run strace -f -e trace=syncfs,rename,renameat,renameat2 zaro -q cas build /run/cas-test/rootfs
  assert_success
  # The first syncfs comes before the rename that puts the manifest in place.
  calls=$(grep -E '^(\[pid +[0-9]+\] )?(syncfs|rename)' <<<"$output" | grep -E 'syncfs|refs/')
  assert_equal "$(head -1 <<<"$calls" | grep -o '^[a-z0-9]*(' )" "syncfs("
  assert_line --partial "$REFS/rootfs-"
}

@test "cas build never reads a FIFO or device swapped in for a listed file" {
  # Someone else's tree: a listed file becomes a FIFO holding data while the
  # build is about to open it (every open is held back a second).
  mkdir -p /run/cas-test/swap
  echo plain >/run/cas-test/swap/f
  strace -f -o /dev/null -e trace=openat2 -e inject=openat2:delay_enter=1000000 \
    zaro --no-color cas build /run/cas-test/swap >/run/cas-test/swap.out 2>&1 &
  tracer=$!
  sleep 0.3
  python3 -c '
import os, time
os.mkfifo("/run/cas-test/fifo")
fd = os.open("/run/cas-test/fifo", os.O_RDWR)
os.write(fd, b"from the fifo\n")
os.rename("/run/cas-test/fifo", "/run/cas-test/swap/f")
time.sleep(5)' &
  holder=$!
  wait "$tracer" || true
  kill "$holder" 2>/dev/null || true
  run cat /run/cas-test/swap.out
  refute_line --regexp '^  .  f '
  refute [ -e "$OBJ/$(printf 'from the fifo\n' | sha256sum | cut -d' ' -f1)" ]
}

@test "cas builds racing over the same content count each object stored once" {
  mkdir -p /run/cas-test/one
  head -c 2000000 /dev/urandom | split -b 1000 -a 4 - /run/cas-test/one/f
  cp -a /run/cas-test/one /run/cas-test/two
  zaro -q cas build /run/cas-test/one >/run/cas-test/one.out &
  first=$!
  zaro -q cas build /run/cas-test/two >/run/cas-test/two.out
  wait "$first"
  # An object the other run placed first was found there: deduplicated.
  stored=0
  for out in /run/cas-test/one.out /run/cas-test/two.out; do
    line=$(grep '^Build complete: ' "$out")
    [[ $line =~ ^Build\ complete:\ ([0-9]+)\ stored,\ ([0-9]+)\ deduplicated,\ 2000\ total\ objects$ ]]
    assert_equal "$((BASH_REMATCH[1] + BASH_REMATCH[2]))" 2000
    stored=$((stored + BASH_REMATCH[1]))
  done
  assert_equal "$stored" "$(find $OBJ -type f | wc -l)"
}

@test "cas build stores a new file in at most 11 system calls" {
  mkdir -p /run/cas-test/many
  head -c 5000000 /dev/urandom | split -b 1000 -a 4 - /run/cas-test/many/f
  run strace -f -c -o /run/cas-test/calls zaro -q cas build /run/cas-test/many
  assert_success
  assert_line "Build complete: 5000 stored, 0 deduplicated, 5000 total objects"
  # Everything the run asked of the kernel, start-up and threads included:
  # per new file its look (an O_PATH open and its stat: the tree may be
  # someone else's, and a node there is never opened), its open through
  # that, read and both closes, and the object's open, write, link and close.
  calls=$(awk '$NF == "total" {print $4}' /run/cas-test/calls)
  echo "system calls: $calls"
  assert [ "$calls" -le 55000 ]
}

@test "cas build killed while naming objects leaves only whole objects" {
  mkdir -p /run/cas-test/kill
  for i in $(seq 40); do head -c 64K /dev/urandom >/run/cas-test/kill/f$i; done
  # Every call that gives an object its name waits a second: once the first
  # objects are in, the next complete contents wait for their names.
  strace -f -o /dev/null -e trace=linkat,rename,renameat2 \
    -e inject=linkat,rename,renameat2:delay_enter=1000000 zaro -q cas build /run/cas-test/kill >/dev/null 2>&1 &
  tracer=$!
  until [[ -n $(ls "$OBJ" 2>/dev/null) ]]; do sleep 0.02; done
  kill -9 "$(pgrep -P "$tracer" -x zaro)"
  wait "$tracer" || true
  (( $(ls "$OBJ" | wc -l) < 40 ))
  refute [ -e "$(ls -d $OBJ/.cas-put-* 2>/dev/null | head -1)" ]
  run zaro --no-color -q cas verify
  assert_success
  refute_line --partial "Stale temporaries"
}

@test "cas verify and gc know the temporaries of killed writes" {
  zaro cas build /run/cas-test/rootfs >/dev/null
  head -c 4096 /dev/urandom >"$OBJ/.cas-put-killed"
  head -c 4096 /dev/urandom >"$OBJ/.x.tmp-killed"
  touch -d '2 hours ago' "$OBJ/.cas-put-killed" "$OBJ/.x.tmp-killed"
  echo writing >"$OBJ/.cas-put-busy"
  run zaro --no-color -q cas verify
  assert_success
  assert_line "  !  .cas-put-killed (stale temporary, not an object)"
  assert_line "  !  .x.tmp-killed (stale temporary, not an object)"
  assert_line "Stale temporaries: 3 (cas gc removes those older than 1h0m0s)"
  assert_line --regexp '^Total: [0-9]+ \| Verified: [0-9]+ \| Corrupted: 0$'
  run zaro --no-color cas gc --dry-run
  assert_line "  would delete: 2 stale temporary files (8.0 KiB)"
  assert [ -e "$OBJ/.cas-put-killed" ]
  run zaro --no-color cas gc
  assert_success
  assert_line "  No unreferenced objects found."
  assert_line "  ✓  2 stale temporary files deleted (8.0 KiB)"
  refute [ -e "$OBJ/.cas-put-killed" ]
  refute [ -e "$OBJ/.x.tmp-killed" ]
  assert [ -e "$OBJ/.cas-put-busy" ]
}

@test "cas build and backup create name each directory they cannot read, and succeed as before" {
  local tree=/var/lib/machines/shut nocaps
  rm -rf $tree && mkdir -p $tree/open/deep/closed $tree/closed/inner $tree/$'esc\e[31m'
  echo a >$tree/open/a
  echo b >$tree/closed/inner/b
  echo c >$tree/open/deep/closed/c
  chmod 000 $tree/closed $tree/open/deep/closed $tree/$'esc\e[31m'
  # Root as on a FUSE mount without allow_root or an NFS root_squash tree:
  # no capability to read past a directory's mode.
  nocaps=(setpriv --inh-caps=-dac_read_search,-dac_override --bounding-set=-dac_read_search,-dac_override --)
  for cmd in "cas build $tree" "backup create shut"; do
    run "${nocaps[@]}" "$ZARO" $cmd --no-color
    assert_success
    assert_line "Warning: skipped closed: open $tree/closed: permission denied"
    assert_line "Warning: skipped open/deep/closed: open $tree/open/deep/closed: permission denied"
    assert_line "Warning: skipped esc\\x1b[31m: open $tree/esc\\x1b[31m: permission denied"
  done
  assert_line "  Files:      1 total (0 new, 1 deduplicated)"
  # The root itself closed: the build is empty, and says why.
  chmod 000 $tree
  run "${nocaps[@]}" "$ZARO" cas build $tree --no-color
  assert_success
  assert_line "Warning: skipped .: open $tree: permission denied"
  assert_line "Build complete: 0 stored, 0 deduplicated, 0 total objects"
  chmod 755 $tree $tree/closed $tree/open/deep/closed $tree/$'esc\e[31m'
  rm -rf $tree
}

@test "cas build . is refused before anything is stored" {
  cd /run/cas-test/rootfs
  before=$(find "$OBJ" -type f 2>/dev/null | wc -l)
  run zaro --no-color -q cas build .
  assert_failure 1
  assert_line --index 0 'Error: failed to save manifest: cas save manifest: invalid manifest name "."'
  assert_equal "$(find "$OBJ" -type f 2>/dev/null | wc -l)" "$before"
}

@test "cas build refuses a missing directory and unknown flags" {
  run zaro cas build /run/cas-test/nope
  assert_failure 1
  assert_line --index 0 "Error: directory /run/cas-test/nope not found"
  run zaro cas build --name x /run/cas-test/rootfs
  assert_failure 1
  assert_line --index 0 "Error: unknown flag: --name"
  run zaro cas build
  assert_failure 1
  run zaro cas info a b
  assert_failure 1
}

@test "cas info shows an object and accepts only a digest" {
  zaro cas build /run/cas-test/rootfs >/dev/null
  digest=$(sha256sum /run/cas-test/rootfs/bin/busybox | cut -d' ' -f1)
  run zaro --no-color cas info "$digest"
  assert_success
  assert_line "  Hash:                $digest"
  assert_line "  Type:                application/x-elf"
  assert_line "  Path:                $OBJ/$digest"
  run zaro cas info ../../../../etc/passwd
  assert_failure 1
  assert_line --index 0 "Error: object ../../../../etc/passwd not found in CAS store"
  run zaro cas info "$(printf '0%.0s' {1..64})"
  assert_failure 1
  assert_line --index 0 "Error: object $(printf '0%.0s' {1..64}) not found in CAS store"
}

@test "cas verify finds a changed object" {
  zaro cas build /run/cas-test/rootfs >/dev/null
  total=$(ls $OBJ | grep -vc '^\.')
  run zaro --no-color -q cas verify
  assert_success
  assert_line "Total: $total | Verified: $total | Corrupted: 0"
  victim=$(sha256sum /run/cas-test/rootfs/etc/passwd | cut -d' ' -f1)
  chmod u+w "$OBJ/$victim"
  echo tampered >"$OBJ/$victim"
  run zaro --no-color cas verify
  assert_failure 1
  assert_line "  ✗  $victim (expected $victim, got $(sha256sum <"$OBJ/$victim" | cut -d' ' -f1))"
  assert_line "Error: 1 corrupted objects found"
}

@test "cas gc, dedup and analytics over two builds" {
  zaro cas build /run/cas-test/rootfs >/dev/null
  cp -a /run/cas-test/rootfs /run/cas-test/copy
  echo extra >/run/cas-test/copy/extra
  zaro cas build /run/cas-test/copy >/dev/null
  printf 'loose' >"$OBJ/$(printf loose | sha256sum | cut -d' ' -f1)"
  touch -d '2 hours ago' "$OBJ"/*  # collection spares objects younger than an hour
  run zaro --no-color cas dedup
  assert_success
  assert_line --regexp '^  Duplicate references: +[1-9][0-9]*$'
  run zaro --no-color cas analytics
  assert_success
  assert_line --regexp '^  rootfs \(rootfs-[0-9a-f]{12}\.json\) +[0-9]+ blobs '
  assert_line --partial "Top Referenced Blobs (highest dedup value)"
  run zaro --no-color cas gc --dry-run
  assert_success
  assert_line "  would delete: $(printf loose | sha256sum | cut -c1-16) (unreferenced)"
  assert_line "GC: would free 5 B (1 objects)"
  run zaro --no-color cas gc
  assert_success
  assert_line "GC: freed 5 B (1 objects removed)"
  run zaro --no-color cas gc
  assert_line "  No unreferenced objects found."
  # An unreadable manifest stops the collection before anything is deleted.
  printf 'loose' >"$OBJ/$(printf loose | sha256sum | cut -d' ' -f1)"
  echo '{broken' >"$REFS/broken-000000000000.json"
  run zaro --no-color cas gc
  assert_failure 1
  assert_line --partial "Error: gc failed: cas gc: manifest $REFS/broken-000000000000.json"
  assert [ -f "$OBJ/$(printf loose | sha256sum | cut -d' ' -f1)" ]
}

@test "cas gc keeps what registry records name" {
  mkdir -p $OBJ
  for x in tagged layer loose; do printf $x >"$OBJ/$(printf $x | sha256sum | cut -d' ' -f1)"; done
  touch -d '2 hours ago' "$OBJ"/*
  mkdir -p /var/lib/zaro/registry/tags/lib/app /var/lib/zaro/registry/manifests/lib/app
  printf '{"tags":{"v1":"sha256:%s"}}' "$(printf tagged | sha256sum | cut -d' ' -f1)" \
    >/var/lib/zaro/registry/tags/lib/app/tags.json
  printf '{"layers":[{"digest":"sha256:%s"}]}' "$(printf layer | sha256sum | cut -d' ' -f1)" \
    >/var/lib/zaro/registry/manifests/lib/app/sha256:0000
  run zaro --no-color cas gc
  assert_success
  assert_line "GC: freed 5 B (1 objects removed)"
  assert [ -f "$OBJ/$(printf tagged | sha256sum | cut -d' ' -f1)" ]
  assert [ -f "$OBJ/$(printf layer | sha256sum | cut -d' ' -f1)" ]
  rm -rf /var/lib/zaro/registry
}

@test "a hand-written limit the reader refuses is shown as invalid, never as no limit, and is not written back" {
  local value
  for value in '"1e3d"' '"5 d"' '"-1d"'; do
    printf 'retention:\n  max_age: %s\n  max_size: 1G\n  min_copies: 2\n' "$value" >/run/cas-test/ret.yaml
    run zaro --no-color cas retention show --config /run/cas-test/ret.yaml
    assert_failure 1
    assert_line "  Max age:             ${value//\"/} (invalid)"
    assert_line "  Max size:            1G"
    assert_line --partial "Error: invalid retention policy in /run/cas-test/ret.yaml: max_age: invalid duration"
    refute_output --partial "Max age:             (disabled)"
    cp /run/cas-test/ret.yaml /run/cas-test/kept.yaml
    run zaro --no-color cas retention set --min-copies 3 --config /run/cas-test/ret.yaml
    assert_failure 1
    cmp /run/cas-test/ret.yaml /run/cas-test/kept.yaml
  done
  # A file that cannot be read is no missing policy.
  printf 'retention: [\n' >/run/cas-test/ret.yaml
  for cmd in show set run; do
    run zaro --no-color cas retention $cmd --config /run/cas-test/ret.yaml
    assert_failure 1
    assert_output --partial "cannot read the retention policy /run/cas-test/ret.yaml"
  done
}

@test "cas retention show, set and run" {
  run zaro --no-color cas retention show
  assert_success
  assert_output "$(printf '=== CAS Retention Policy ===\n  Config: /etc/zaro/cas-retention.yaml\n\n  No retention policy configured.\n\n  Set one with:\n    zaro cas retention set --max-age 30d\n    zaro cas retention set --max-size 10G')"
  run zaro --no-color cas retention run
  assert_failure 1
  assert_line --index 0 "Error: no retention policy configured. Set one first:"
  run zaro cas retention set --max-age 10x
  assert_failure 1
  assert_line --index 0 --partial "Error: invalid --max-age: "
  # One range for both limits: nothing negative, nothing past 64 bits.
  local flag value flag_value
  for flag_value in "max-age -1d" "max-age 99999999999999999999d" "max-size -1" "max-size 99999999999999999999G"; do
    read -r flag value <<<"$flag_value"
    run zaro cas retention set "--$flag" "$value"
    assert_failure 1
    assert_line --index 0 --regexp "^Error: invalid --$flag: invalid (duration|size) \".*\": (value out of range|a limit is never negative)\$"
  done
  # A limit is a whole number and its unit, nothing else: the reader would take these another way.
  for value in 1e3d ' 5d' '5d ' 1.5G; do
    flag=max-age
    [ "$value" = 1.5G ] && flag=max-size
    run zaro cas retention set "--$flag" "$value"
    assert_failure 1
    assert_line --index 0 --partial "\"$value\": want a whole number and its unit"
  done
  refute [ -e /etc/zaro/cas-retention.yaml ]
  run zaro --no-color cas retention set
  assert_success
  assert_line "  Max age:    (disabled)"
  assert_line "  Min copies: 1"
  assert_line "  Schedule:   daily"
  run zaro --no-color cas retention set --min-copies 3 --max-size 1K --config /run/cas-test/ret.yaml
  assert_success
  run zaro --no-color cas retention show --config /run/cas-test/ret.yaml
  assert_line "  Max size:            1K"
  assert_line "  Min copies:          3"

  zaro cas build /run/cas-test/rootfs >/dev/null
  head -c 4096 /dev/urandom >"$OBJ/loose" # not a digest name, still an object file
  touch -d '2 hours ago' "$OBJ/loose"
  run zaro --no-color cas retention run --config /run/cas-test/ret.yaml
  assert_success
  assert_line --regexp '^  would delete: loose  4\.0 KiB  age=2h0m0s  refs=0  \(store over 1K limit \(projected [0-9]+ bytes\)\)$'
  assert_line "Run with --confirm to execute."
  assert [ -f "$OBJ/loose" ]
  run zaro --no-color cas retention run --confirm --config /run/cas-test/ret.yaml
  assert_success
  assert_line "Freed: 4.0 KiB (1 blobs deleted)"
  # Named objects stay whatever the size limit says.
  run zaro --no-color -q cas verify
  assert_success
}
