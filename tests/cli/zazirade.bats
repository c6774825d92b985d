# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

# /var is an overlay here, which overlayfs refuses as an upper layer, so the
# volumes live on a tmpfs under /run.
Z=/run/zz

setup() {
  for m in $(awk '$2 ~ "^/run/zz" {print $2}' /proc/mounts | sort -r); do umount "$(printf '%b' "$m")"; done
  rm -rf "$Z"
  mkdir -p "$Z/vols" "$Z/store"
  printf 'storage:\n  zazirade_dir: %s/vols\n  base_dir: %s/store\n' "$Z" "$Z" >/etc/zaro/config.yaml
}

teardown() {
  for m in $(awk '$2 ~ "^/run/zz" {print $2}' /proc/mounts | sort -r); do umount "$(printf '%b' "$m")" || true; done
}

@test "zazirade: seed, mount, write, snapshot, restore and destroy one volume" {
  mkdir -p "$Z/seed/etc"
  echo base >"$Z/seed/etc/conf"
  chmod 0750 "$Z/seed/etc"
  ln -s /etc/passwd "$Z/seed/link"
  mkfifo "$Z/seed/pipe"
  # Set-id files: the copies are root's, so only root's keep their bits.
  cp /bin/true "$Z/seed/theirs" && chown 4242:4242 "$Z/seed/theirs" && chmod 6755 "$Z/seed/theirs"
  cp /bin/true "$Z/seed/roots" && chmod 6755 "$Z/seed/roots"
  mkdir "$Z/seed/shared" && chown 4242:4242 "$Z/seed/shared" && chmod 2775 "$Z/seed/shared"
  run zaro zazirade create app --base "$Z/seed" --persistent -o json
  assert_success
  run jq -c 'del(.created_at)' <<<"$output"
  assert_output "{\"name\":\"app\",\"backend\":\"overlay\",\"persistent\":true,\"base_seed\":\"$Z/seed\"}"
  # Links and pipes are skipped (the pipe is never opened, or create would hang).
  [ ! -e "$Z/vols/app/base/link" ] && [ ! -L "$Z/vols/app/base/link" ]
  [ ! -e "$Z/vols/app/base/pipe" ]
  [ "$(stat -c %a "$Z/vols/app/base/etc")" = 750 ]
  [ "$(stat -c '%U %a' "$Z/vols/app/base/theirs" "$Z/vols/app/base/roots" "$Z/vols/app/base/shared")" = \
    "$(printf 'root 755\nroot 6755\nroot 775')" ]

  run zaro zazirade mount app
  assert_success
  assert_output "$Z/vols/app/merged"
  [ "$(cat "$Z/vols/app/merged/etc/conf")" = base ]
  echo one >"$Z/vols/app/merged/data"
  run zaro zazirade mount app -o json
  assert_output "$(printf '{\n  "merged": "%s/vols/app/merged",\n  "name": "app"\n}' "$Z")"
  [ "$(grep -c " $Z/vols/app/merged " /proc/mounts)" = 1 ]

  run zaro zazirade snapshot app --name s1
  assert_success
  assert_output --regexp '^Snapshot of "app": 1 files \(1 new blobs, 0 deduplicated\) in ([0-9]+ms|[0-9]+\.[0-9]s)$'
  run zaro zazirade restore app s1
  assert_failure
  assert_line --index 0 'Error: zazirade "app" is mounted; detach before restore'

  run zaro zazirade umount app
  assert_output 'Detached zazirade "app" (data persists)'
  echo two >"$Z/vols/app/upper/data"
  echo extra >"$Z/vols/app/upper/extra"
  run zaro zazirade restore app s1
  assert_success
  assert_output 'Restored zazirade "app" from snapshot "s1"'
  [ "$(cat "$Z/vols/app/upper/data")" = one ]
  [ ! -e "$Z/vols/app/upper/extra" ]
  [ -z "$(ls -d "$Z"/vols/app/.upper* 2>/dev/null)" ]

  # A restored file is a copy: writing through the volume leaves the object alone.
  zaro zazirade mount app
  echo changed >"$Z/vols/app/merged/data"
  grep -rlx one "$Z/store/objects" >/dev/null

  run zaro zazirade destroy app
  assert_failure
  assert_line --index 0 'Error: zazirade "app" is persistent; use --force to destroy'
  run zaro zazirade destroy app --force
  assert_success
  assert_output 'Destroyed zazirade "app"'
  [ ! -e "$Z/vols/app" ]
  ! grep -q " $Z/vols/app/merged " /proc/mounts
  run zaro zazirade snapshots app
  assert_line --index 0 'Error: zazirade "app" not found'
}

@test "zazirade: a name with a space and a linked root read as mounted" {
  ln -s "$Z/vols" "$Z/link"
  printf 'storage:\n  zazirade_dir: %s/link\n  base_dir: %s/store\n' "$Z" "$Z" >/etc/zaro/config.yaml
  zaro zazirade create "my vol"
  zaro zazirade mount "my vol"
  echo keep >"$Z/vols/my vol/merged/f"
  run zaro zazirade list
  assert_success
  assert_line --regexp '^my vol +overlay +false +yes +5 B$'
  # A second mount is a no-op, not a mount over the live view.
  zaro zazirade mount "my vol"
  [ "$(grep -c "/my\\\\040vol/merged " /proc/mounts)" = 1 ]
  run zaro zazirade create "my vol" --force
  assert_success
  [ ! -e "$Z/vols/my vol/upper/f" ]
  ! grep -q "/my\\\\040vol/merged " /proc/mounts
}

@test "zazirade: names and roots that would add overlay options are refused" {
  for name in a,b 'lowerdir=x:y' '..' 'a..b' 'x/y' $'two\nlines' x.img x.json; do
    run zaro zazirade create "$name"
    assert_failure
    assert_output --partial "invalid zazirade name"
    [ -z "$(ls "$Z/vols")" ]
  done
  run zaro zazirade create ""
  assert_line --index 0 "Error: zazirade name required"
  mkdir -p "$Z/a,upperdir=x"
  printf 'storage:\n  zazirade_dir: "%s/a,upperdir=x"\n' "$Z" >/etc/zaro/config.yaml
  zaro zazirade create v
  run zaro zazirade mount v
  assert_failure
  assert_output --partial "holds ',' or ':'"
  ! grep -q "$Z/a" /proc/mounts
}

@test "zazirade: a restore that cannot place every file keeps the delta" {
  zaro zazirade create v
  echo old >"$Z/vols/v/upper/old"
  zaro zazirade snapshot v --name good
  # A snapshot whose manifest leads out of the delta.
  digest=$(ls "$Z/store/objects" | head -1)
  printf '{\n  "name": "zazirade-v-snapshot",\n  "created_at": "x",\n  "objects": {\n    "../../escape": "%s",\n    "ok": "%s"\n  }\n}' \
    "$digest" "$digest" >"$Z/store/refs/evil.json"
  echo "$Z/store/refs/evil.json" >"$Z/vols/v/snapshots/evil.ref"
  echo new >"$Z/vols/v/upper/new"
  run zaro zazirade restore v evil
  assert_failure
  assert_output --partial "could not place 1 file(s), delta left unchanged: ../../escape"
  [ ! -e "$Z/vols/escape" ] && [ ! -e "$Z/escape" ]
  [ "$(ls "$Z/vols/v/upper")" = "$(printf 'new\nold')" ]
  [ -z "$(ls -d "$Z"/vols/v/.upper* 2>/dev/null)" ]
  # A missing object fails before anything changes.
  rm "$Z/store/objects/$digest"
  run zaro zazirade restore v good
  assert_failure
  assert_output --partial "zazirade restore: assemble delta: davuror assemble:"
  [ "$(ls "$Z/vols/v/upper")" = "$(printf 'new\nold')" ]
}

@test "zazirade: -o json of list, inspect and snapshots" {
  run zaro zazirade list -o json
  assert_output null
  run zaro zazirade list -o yaml
  assert_output "No zazirades found."
  zaro zazirade create v
  run zaro zazirade snapshots v -o json
  assert_output null
  zaro zazirade snapshot v --name a -o json | jq -e '.TotalFiles == 0 and (.ManifestPath | endswith(".json"))'
  run zaro zazirade snapshots v -o json
  assert_output "$(printf '[\n  "a"\n]')"
  run bash -c "zaro zazirade inspect v -o json | jq -c 'del(.created_at)'"
  assert_output "{\"name\":\"v\",\"backend\":\"overlay\",\"persistent\":false,\"mounted\":false,\"merged_path\":\"$Z/vols/v/merged\",\"size_bytes\":0}"
  run bash -c "zaro zazirade list -o json | jq -c '[.[] | del(.created_at)]'"
  assert_output "[{\"name\":\"v\",\"backend\":\"overlay\",\"persistent\":false,\"mounted\":false,\"merged_path\":\"$Z/vols/v/merged\",\"size_bytes\":0}]"
  run zaro --no-color zazirade inspect v
  assert_line --index 0 "Name:        v"
  assert_line --index 5 "Delta size:  0 B"
  # The stored manifest: two-space indent, no newline at the end.
  [ "$(tail -c1 "$Z/vols/v/manifest.json" | od -An -c | tr -d ' ')" = "}" ]
}

@test "zazirade: a restore killed half-way is finished or undone by the next command" {
  zaro zazirade create v
  mkdir "$Z/vols/v/upper/many"
  for i in $(seq 3000); do echo "$i" >"$Z/vols/v/upper/many/$i"; done
  zaro zazirade snapshot v --name big >/dev/null
  rm -rf "$Z/vols/v/upper/many"
  echo old >"$Z/vols/v/upper/old"
  zaro zazirade restore v big >/dev/null 2>&1 &
  pid=$!
  until compgen -G "$Z/vols/v/.upper.restore*" >/dev/null || ! kill -0 $pid 2>/dev/null; do :; done
  kill -9 $pid || true
  wait $pid || true
  run zaro zazirade mount v
  assert_success
  [ -z "$(ls -d "$Z"/vols/v/.upper* "$Z"/vols/v/.restore* 2>/dev/null)" ]
  # The delta is the old one or the whole new one, never a part.
  n=$(find "$Z/vols/v/upper" -type f | wc -l)
  if [ "$n" -eq 1 ]; then [ "$(cat "$Z/vols/v/merged/old")" = old ]; else [ "$n" -eq 3000 ]; fi
}

@test "zazirade: what a killed destroy left is never a later volume's content" {
  zaro zazirade create v
  mkdir "$Z/vols/v/upper/many"
  for i in $(seq 400); do echo "$i" >"$Z/vols/v/upper/many/$i"; done
  run strace -f -qq -o /dev/null -e trace=unlinkat -e inject=unlinkat:signal=KILL:when=100 zaro zazirade destroy v
  assert_failure
  # Killed while it removed the volume, which was moved aside first.
  [ ! -e "$Z/vols/v" ] && compgen -G "$Z/vols/.destroyed-*/upper" >/dev/null
  run zaro zazirade create v
  assert_success
  [ -z "$(ls -A "$Z/vols/v/upper")" ]
  [ -z "$(ls -d "$Z"/vols/.destroyed-* 2>/dev/null)" ]
}

@test "zazirade: what a killed create --base left is never a later volume's content" {
  mkdir -p "$Z/seed/d"
  for i in $(seq 400); do echo "$i" >"$Z/seed/d/$i"; done
  run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=100 \
    zaro zazirade create w --base "$Z/seed"
  assert_failure
  run zaro zazirade create w -o json
  assert_success
  refute_output --partial base_seed
  [ -z "$(ls -A "$Z/vols/w/base")" ]
  [ -z "$(ls -A -d "$Z"/vols/.w.* 2>/dev/null | grep -v '\.lock$')" ]
}

@test "zazirade: a create --force that fails leaves the volume it would replace" {
  mkdir -p "$Z/seed"
  echo kept >"$Z/seed/f"
  zaro zazirade create app --base "$Z/seed"
  echo delta >"$Z/vols/app/upper/g"
  # A seed that is not there, and one that holds the volume root.
  for bad in "$Z/nonexistent" "$Z"; do
    run zaro zazirade create app --base "$bad" --force
    assert_failure
    run zaro zazirade list
    assert_output --partial app
    [ "$(cat "$Z/vols/app/base/f")" = kept ] && [ "$(cat "$Z/vols/app/upper/g")" = delta ]
  done
  # A good one replaces it whole.
  run zaro zazirade create app --force
  assert_success
  [ -z "$(find "$Z/vols/app/base" "$Z/vols/app/upper" -mindepth 1)" ]
}
