# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

BACKUPS=/var/lib/zaro/backups
REFS=/var/lib/zaro/cas/refs
FIX="$ZARO_SRC/tests/fixtures/backup"

# A registered container workload web whose tree has two equal files.
setup_file() {
  zaro workload create --name web >/dev/null
  mkdir -p /var/lib/machines/c-web-1/etc /var/lib/machines/c-web-1/srv
  echo same >/var/lib/machines/c-web-1/etc/a
  echo same >/var/lib/machines/c-web-1/srv/b
  echo other >/var/lib/machines/c-web-1/srv/c
}

# Names, kinds, sizes, modes and contents of everything under a directory.
tree_sum() { (cd "$1" && find . -printf '%p %y %s %m\n' | sort && find . -type f -exec md5sum {} + | sort) | md5sum; }

id_from() { sed -n 's/^  ✓ \(Backup created\|Snapshot\): //p' <<<"$1"; }

@test "backup and snapshot: create, list, restore with --target and --force, delete" {
  run zaro backup create web --tags a,b --notes first --no-color
  assert_success
  assert_line --index 0 "Creating backup of web ..."
  assert_line "  Source: /var/lib/machines/c-web-1"
  assert_line "  Mode:   container"
  assert_line "  Files:      3 total (2 new, 1 deduplicated)"
  assert_line "  Size:       16 B"
  assert_line --regexp '^  Manifest:   backup-web-web-[0-9]{8}-[0-9]{6}-manual-[0-9a-f]{12}\.json$'
  assert_line "  Tags:       a, b"
  b1=$(id_from "$output")
  [[ $b1 =~ ^web-[0-9]{8}-[0-9]{6}-manual$ ]]
  [ "$(jq -r 'keys_unsorted | join(",")' "$BACKUPS/$b1.json")" = \
    "id,workload_name,workload_mode,type,manifest_ref,tags,created_at,blob_count,total_size,new_blobs,dedup_blobs,duration,pushed_to_cdn,source_path,notes" ]
  [ "$(stat -c %a "$BACKUPS/$b1.json")" = 644 ]

  run zaro snapshot create web --no-color
  assert_success
  assert_line "  Files: 3 (0 new, 3 deduplicated)"
  s1=$(id_from "$output")
  [[ $s1 == *-snapshot ]]

  run zaro backup list --no-color
  assert_success
  assert_line --index 0 "=== Backups ==="
  assert_line --regexp "^  ID +WORKLOAD +TYPE +SIZE +AGE$"
  assert_line --index 3 --regexp "^  $s1 +web +snapshot +16 B +just now$"
  assert_line --index 4 --regexp "^  $b1 +web +manual +16 B +just now$"
  assert_line "  Total: 2 backup(s)"
  run zaro snapshot list web --no-color
  assert_line --regexp "^  $s1 +16 B +3 +just now$"
  assert_line "  Total: 1 snapshot(s)"
  run zaro backup list nobody
  assert_output "$(printf 'No backups found for workload "nobody".\nCreate one with: zaro backup create <workload>')"

  run zaro backup restore "$b1" --target /run/r1 --no-color
  assert_success
  assert_line "  Target:    /run/r1"
  assert_line "  Files restored: 3"
  [ "$(cat /run/r1/srv/c)" = other ]
  run zaro backup restore "$b1" --target /run/r1
  assert_failure
  assert_output --partial "target /run/r1 already exists. Use --force to overwrite"
  echo changed >/run/r1/srv/c
  touch /run/r1/extra
  run zaro backup restore "$b1" --target /run/r1 --force
  assert_success
  [ "$(cat /run/r1/srv/c)" = other ]
  [ ! -e /run/r1/extra ]

  # A forced restore whose objects are gone fails before the target is touched.
  echo mine >/run/r1/extra
  digest=$(jq -r '.objects["srv/c"]' "$REFS/$(jq -r .manifest_ref "$BACKUPS/$b1.json")")
  mv "/var/lib/zaro/cas/objects/$digest" /run/object
  run zaro backup restore "$b1" --target /run/r1 --force
  assert_failure
  assert_output --partial "restore failed: backup restore: DavuRor assembly: davuror assemble: cas resolve: 1 missing blobs: $digest"
  [ "$(cat /run/r1/extra)" = mine ]
  mv /run/object "/var/lib/zaro/cas/objects/$digest"

  # The snapshot goes back to where it was taken from.
  echo gone >/var/lib/machines/c-web-1/srv/c
  run zaro snapshot restore "$s1"
  assert_failure
  assert_output --partial "backup restore: target /var/lib/machines/c-web-1 already exists (use --force to overwrite)"
  run zaro snapshot restore "$s1" --force --no-color
  assert_success
  assert_line "Restoring snapshot $s1 → /var/lib/machines/c-web-1"
  [ "$(cat /var/lib/machines/c-web-1/srv/c)" = other ]

  ref=$(jq -r .manifest_ref "$BACKUPS/$b1.json")
  run zaro backup delete "$b1" --no-color
  assert_success
  assert_line --regexp "^Deleting backup: $b1 \(workload: web, [0-9]{4}-[0-9]{2}-[0-9]{2}\)$"
  assert_line "  ✓ Backup deleted. Run 'zaro cas gc' to reclaim blob storage."
  [ ! -e "$BACKUPS/$b1.json" ]
  [ ! -e "$REFS/$ref" ]
  run zaro backup delete "$b1"
  assert_failure
  assert_output --partial "backup \"$b1\" not found"
  run zaro snapshot delete "$s1" --no-color
  assert_output "  ✓ Snapshot $s1 deleted."
  run zaro snapshot delete "$s1"
  assert_failure
  assert_output --partial "backup delete: backup $s1 not found"

  # Backups of one workload and type made together all keep their records.
  for i in 1 2 3 4; do zaro backup create web --type burst >/dev/null & done
  wait
  [ "$(zaro backup list web --type burst | grep -c -- '-burst')" = 4 ]
}

@test "schedule: units and record, the service runs the program, keeps the newest scheduled backups" {
  run zaro backup schedule web --interval 7d --keep 3 --no-color
  assert_success
  assert_output "$(printf '  ✓ Backup schedule created\n  Workload:  web\n  Interval:  7d\n  Retention: keep last 3 backups\n\n  Enable with: sudo systemctl enable --now zaro-backup-web.timer')"
  diff "$FIX/keep3.service" /etc/systemd/system/zaro-backup-web.service
  diff "$FIX/7d.timer" /etc/systemd/system/zaro-backup-web.timer
  [ "$(jq -c . "$BACKUPS/schedule-web.json")" = '{"workload_name":"web","interval":604800000000000,"max_keep":3,"push_to_cdn":false}' ]
  run systemd-analyze verify /etc/systemd/system/zaro-backup-web.service /etc/systemd/system/zaro-backup-web.timer
  assert_success
  [ "$(systemctl is-enabled zaro-backup-web.timer)" = disabled ]

  zaro backup create web >/dev/null
  for i in 1 2 3 4; do zaro backup create web --type scheduled >/dev/null; done
  oldest=$(zaro backup list web --type scheduled | awk '/-scheduled/ {id=$1} END {print id}')
  systemctl daemon-reload
  systemctl start zaro-backup-web.service
  [ "$(systemctl show zaro-backup-web.service -p Result --value)" = success ]
  journalctl -u zaro-backup-web.service --no-pager | grep -q 'Backup created'
  [ "$(zaro backup list web --type scheduled | grep -c -- '-scheduled')" = 3 ]
  [ ! -e "$BACKUPS/$oldest.json" ]
  [ "$(zaro backup list web --type manual | grep -c -- '-manual')" = 1 ]
  # The schedule record is no backup.
  run zaro backup list web
  refute_output --partial schedule-web

  run zaro backup schedule web --interval 1.5d --no-color
  assert_success
  refute_output --partial Retention
  diff "$FIX/keep0.service" /etc/systemd/system/zaro-backup-web.service
  grep -qx 'OnUnitActiveSec=1d' /etc/systemd/system/zaro-backup-web.timer
  run zaro backup schedule web --interval 0d
  assert_failure
  assert_output --partial 'schedule setup failed: backup schedule: interval must be positive'
  run zaro backup schedule web --interval 1d12h
  assert_failure
  assert_output --partial 'invalid interval "1d12h": '
}

@test "hostile ids, names and types are refused before any file is touched" {
  mkdir -p /var/lib/zaro/cluster
  echo '{}' >/var/lib/zaro/cluster/state.json
  echo '{}' >/run/victim.json
  before=$(ls -A "$BACKUPS" /etc/systemd/system | md5sum)
  while IFS='|' read -r message args; do
    eval "set -- $args"
    run zaro "$@"
    assert_failure
    assert_output --partial "$message"
  done <<'EOF'
invalid backup id "../cluster/state"|backup delete ../cluster/state
invalid backup id "../cluster/state"|snapshot delete ../cluster/state
invalid backup id "/run/victim"|backup restore /run/victim --target /run/x
invalid backup id ".."|backup delete ..
invalid workload name: invalid name "a%b"|backup create a%b
invalid workload name: invalid name "a\nb"|backup schedule $'a\nb' --interval 1h
invalid workload name: invalid name "x%n"|backup schedule x%n --interval 1h
invalid workload name: invalid name "../web"|snapshot create ../web
invalid backup type: invalid name "../../x"|backup create web --type ../../x
invalid backup type: invalid name "a b"|backup create web --type 'a b'
invalid workload name: invalid name "-x"|backup prune --keep 1 -- -x
keep must be at least 1|backup prune web --keep 0
EOF
  [ -e /var/lib/zaro/cluster/state.json ]
  [ -e /run/victim.json ]
  [ "$(ls -A "$BACKUPS" /etc/systemd/system | md5sum)" = "$before" ]
}

@test "a name the store does not know is found in the usual directories" {
  mkdir -p /var/lib/zaro/vms/vm9/etc
  echo x >/var/lib/zaro/vms/vm9/etc/x
  run zaro backup create vm9 --type weekly --no-color
  assert_success
  assert_line "  Mode:   hybrid-kvm"
  assert_line --regexp '^  ✓ Backup created: vm9-[0-9]{8}-[0-9]{6}-weekly$'
  run zaro backup create ghost
  assert_failure
  assert_output --partial 'cannot determine rootfs for workload "ghost": no rootfs found for workload "ghost" (checked /var/lib/machines/, /var/lib/zaro/hybrid/, /var/lib/zaro/vms/)'
}

@test "a restore onto a file system that fills up fails and leaves the target byte-identical" {
  zaro workload create --name big >/dev/null
  mkdir -p /var/lib/machines/c-big-1/data
  for i in $(seq 1 40); do head -c 32768 /dev/urandom >"/var/lib/machines/c-big-1/data/f$i"; done
  run zaro backup create big --no-color
  assert_success
  id=$(id_from "$output")
  mkdir -p /srv/small
  mount -t tmpfs -o size=512k tmpfs /srv/small
  mkdir -p /srv/small/root/etc
  echo old >/srv/small/root/etc/keep
  before=$(tree_sum /srv/small)
  run zaro backup restore "$id" --target /srv/small/root --force
  after=$(tree_sum /srv/small)
  umount /srv/small
  assert_failure
  assert_output --partial "restore failed: backup restore: DavuRor assembly: "
  assert_output --partial "files could not be placed"
  refute_output --partial "Restore complete"
  [ "$after" = "$before" ]  # the old tree, and no staging left beside it
}

@test "the store, the backups and the state directory are never restore targets" {
  run zaro backup create web --no-color
  id=$(id_from "$output")
  ln -s /var/lib/zaro/cas /run/cas-link
  before=$(find /var/lib/zaro -printf '%p %s\n' | sort | md5sum)
  while IFS='|' read -r target message; do
    run zaro backup restore "$id" --force --target "$target"
    assert_failure
    assert_output --partial "restore failed: backup restore: refusing target $target: $message"
  done <<'EOF2'
/var/lib/zaro/cas|it is the content store /var/lib/zaro/cas
/var/lib/zaro/cas/objects|it lies inside the content store /var/lib/zaro/cas
/run/cas-link|it is the content store /var/lib/zaro/cas
/var/lib/zaro/backups|it is the backups directory /var/lib/zaro/backups
/var/lib/zaro|it is the state directory /var/lib/zaro
/var/lib|it contains the state directory /var/lib/zaro
/|it contains the state directory /var/lib/zaro
EOF2
  [ "$(find /var/lib/zaro -printf '%p %s\n' | sort | md5sum)" = "$before" ]
  run zaro backup restore "$id" --target /run/elsewhere
  assert_success
  [ "$(cat /run/elsewhere/srv/c)" = other ]
}

@test "a root file system with directory, dangling and absolute links backs up and restores every file" {
  zaro workload create --name deb >/dev/null
  root=/var/lib/machines/c-deb-1
  mkdir -p $root/usr/lib $root/usr/bin $root/etc/alternatives $root/proc
  echo 'ID=debian' >$root/usr/lib/os-release
  echo dash >$root/usr/bin/dash
  echo y >$root/usr/bin/y
  echo box >$root/etc/hostname
  ln -s usr/lib $root/lib
  ln -s ../proc/self/mounts $root/etc/mtab
  ln -s /usr/bin/y $root/etc/alternatives/x
  ln -s dash $root/usr/bin/sh
  run zaro backup create deb --no-color
  assert_success
  assert_line "  Files:      6 total (4 new, 2 deduplicated)"
  assert_line "  Skipped:    2 links the store cannot keep (to a directory, or dangling)"
  id=$(id_from "$output")
  run zaro snapshot create deb --no-color
  assert_success
  assert_line "  Skipped:    2 links the store cannot keep (to a directory, or dangling)"

  run zaro backup restore "$id" --target /run/deb --no-color
  assert_success
  assert_line "  Files restored: 6"
  (cd $root && find . -type f -exec md5sum {} + | sort) >/run/src.sum
  (cd /run/deb && md5sum -c /run/src.sum)
  [ "$(cat /run/deb/etc/alternatives/x)" = y ]
  [ "$(cat /run/deb/usr/bin/sh)" = dash ]
}

@test "stored machine names never reach a path; a killed backup leaves no record, an unreadable one deletes" {
  cp /var/lib/zaro/workload-state.json /run/state.json
  mkdir -p /srv/victim && echo mine >/srv/victim/f
  jq '.workloads.web.machine_name = "../../../srv/victim"' /run/state.json >/var/lib/zaro/workload-state.json
  for cmd in "backup create web" "snapshot create web" "backup schedule web"; do
    # shellcheck disable=SC2086 # the command is words
    run zaro $cmd
    assert_failure
    assert_output --partial 'invalid name "../../../srv/victim"'
  done
  cp /run/state.json /var/lib/zaro/workload-state.json
  refute grep -rq victim "$BACKUPS"

  # Killed half-way through a backup, at a fixed point: a storing thread's
  # third new object named. No record of it, only the hidden lock of its id;
  # the next one works and restores the whole tree.
  zaro workload create --name many >/dev/null
  mkdir -p /var/lib/machines/c-many-1
  (cd /var/lib/machines/c-many-1 && for f in $(seq 1 400); do echo "$f" >"$f"; done)
  objects=$(find /var/lib/zaro/cas/objects -type f 2>/dev/null | wc -l)
  run strace -f -qq -o /dev/null -e trace=linkat -e inject=linkat:signal=KILL:when=3+ zaro backup create many
  assert_equal "$status" 137
  (( $(find /var/lib/zaro/cas/objects -type f | wc -l) > objects ))
  [ -z "$(find "$BACKUPS" -name 'many-*.json')" ]
  [ -n "$(find "$BACKUPS" -name '.many-*.lock')" ]
  run zaro backup list many --no-color
  assert_success
  refute_output --partial many-
  run zaro backup create many --no-color
  assert_success
  id=$(id_from "$output")
  [ "$(find "$BACKUPS" -name 'many-*.json')" = "$BACKUPS/$id.json" ]
  run zaro backup restore "$id" --target /run/many
  assert_success
  (cd /var/lib/machines/c-many-1 && md5sum -- *) >/run/many.sum
  (cd /run/many && md5sum --quiet -c /run/many.sum)
  [ "$(ls /run/many | wc -l)" = 400 ]

  # A stored name is cut in the listing where no character is split.
  rec=$(ls "$BACKUPS"/many-*.json | head -n 1)
  jq '.workload_name = "ééééééé"' "$rec" >/run/rec && mv /run/rec "$rec"
  run zaro backup list --no-color
  assert_success
  assert_line --regexp "^  $(basename "$rec" .json) +ééééé… +manual "

  # An empty record (as older versions left) is removed by its id.
  : >"$BACKUPS/web-20200101-000000-manual.json"
  run zaro backup delete web-20200101-000000-manual --no-color
  assert_success
  assert_line "Deleting backup: web-20200101-000000-manual (record unreadable)"
  [ ! -e "$BACKUPS/web-20200101-000000-manual.json" ]
}

@test "a workload's tree and a restored tree share no file with the store: later writes change no backup" {
  mkdir -p /run/img/etc && echo original >/run/img/etc/motd
  # Beside the store on one file system, where a link to an object would be possible.
  run zaro workload create --name iso --mode hybrid-native --image /run/img --no-color
  assert_success
  refute_output --partial 'Warning'
  tree=/var/lib/zaro/hybrid/iso/rootfs
  [ "$(stat -c %h "$tree/etc/motd")" = 1 ]
  run zaro backup create iso --no-color
  assert_success
  b=$(id_from "$output")

  echo later >>"$tree/etc/motd"
  run zaro cas verify -q --no-color
  assert_success
  zaro workload create --name iso2 --mode hybrid-native --image /run/img >/dev/null
  [ "$(cat /var/lib/zaro/hybrid/iso2/rootfs/etc/motd)" = original ]
  # Restored onto the store's file system and written there: the backup stays as it was.
  for t in /var/lib/zaro/restored-1 /var/lib/zaro/restored-2; do
    run zaro backup restore "$b" --target "$t"
    assert_success
    [ "$(cat "$t/etc/motd")" = original ]
    [ "$(stat -c %h "$t/etc/motd")" = 1 ]
    echo again >>"$t/etc/motd"
  done
  run zaro cas verify -q --no-color
  assert_success
}

@test "a killed restore's staging tree and lock are cleared by the next restore, whatever its target" {
  run zaro backup create web --no-color
  assert_success
  id=$(id_from "$output")
  mkdir -p /run/killed && echo old >/run/killed/f
  # Killed at its first file copy: the staging tree stands half-filled.
  run strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=KILL:when=1 \
    zaro backup restore "$id" --target /run/killed --force
  assert_failure
  [ -d /run/.killed.zaro-restore ]
  [ -n "$(find "$BACKUPS" -name '.restore-*.lock')" ]
  [ "$(cat /run/killed/f)" = old ]
  run zaro backup restore "$id" --target /run/after-kill
  assert_success
  [ ! -e /run/.killed.zaro-restore ]
  # A lock file goes with its restore: none is left for either target.
  [ -z "$(find "$BACKUPS" -name '.restore-*')" ]
  [ "$(cat /run/killed/f)" = old ]
}

@test "a restored tree under the platform's directories lies in a root-only directory" {
  run zaro backup create web --no-color
  assert_success
  id=$(id_from "$output")
  mkdir -p /var/lib/zaro/hybrid
  chmod 755 /var/lib/zaro/hybrid
  for target in /var/lib/zaro/hybrid/web/rootfs /var/lib/machines/restored/c-web; do
    run zaro backup restore "$id" --target "$target"
    assert_success
    [ "$(stat -c %a "$(dirname "$target")")" = 700 ]
  done
  # Elsewhere the parents are made as before.
  run zaro backup restore "$id" --target /srv/restored/web
  assert_success
  [ "$(stat -c %a /srv/restored)" = 755 ]
}

# deep_tree ROOT LEVELS NAME: a file "leaf" below LEVELS directories called NAME,
# made a directory at a time, as no path could name it whole.
deep_tree() {
  python3 - "$@" <<'PY'
import os, sys
root, levels, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(root, exist_ok=True)
fd = os.open(root, os.O_RDONLY)
for _ in range(levels):
    os.mkdir(name, dir_fd=fd)
    sub = os.open(name, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = sub
leaf = os.open('leaf', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(leaf, f'{levels} levels down\n'.encode())
PY
}

@test "a file more than PATH_MAX below the root is stored by cas build and backup create" {
  local c levels name root rel id
  # levels|name of each directory
  local cases=("21|$(printf 'd%.0s' {1..200})" "2000|ab")
  for c in "${cases[@]}"; do
    IFS='|' read -r levels name <<<"$c"
    root=/var/lib/machines/$(zaro workload create --name "deep$levels" | sed -n 's/^Machine: *//p')
    deep_tree "$root" "$levels" "$name"
    rel=$(printf "$name/%.0s" $(seq "$levels"))leaf
    [ ${#rel} -gt 4096 ]
    # A descriptor limit far below the depth: the walk holds a bounded few.
    run bash -c "ulimit -n 256 && zaro cas build $root --no-color"
    assert_success
    assert_line "Build complete: 1 stored, 0 deduplicated, 1 total objects"
    run bash -c "ulimit -n 256 && zaro backup create deep$levels --no-color"
    assert_success
    assert_line "  Files:      1 total (0 new, 1 deduplicated)"
    id=$(id_from "$output")
    jq -e --arg rel "$rel" '.objects[$rel] != null' \
      "$REFS/$(jq -r .manifest_ref "$BACKUPS/$id.json")" >/dev/null
  done

  # A link that deep cannot be resolved as if the tree were the root: the
  # build and the backup fail naming it, never leave it out as unreadable.
  python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(2000):
    sub = os.open("ab", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = sub
os.symlink("leaf", "to-leaf", dir_fd=fd)
' "$root"
  run zaro cas build "$root" --no-color
  assert_failure
  assert_line --partial "/to-leaf: open $root/ab/ab/"
  assert_line "Error: 1 files were not stored"
  run zaro backup create deep2000 --no-color
  assert_failure
  assert_output --partial "to-leaf: file name too long"
}
