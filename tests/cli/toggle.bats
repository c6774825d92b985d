# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

STATE=/var/lib/zaro/workload-state.json
HYBRID_DROPIN=/etc/systemd/system/zaro-hybrid@.service.d/zz-sandbox.conf

setup_file() {
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
  # As in workload.bats: no user namespaces for nspawn here, and BusyBox init
  # powers off on SIGUSR2.
  mkdir -p /etc/systemd/system/systemd-nspawn@.service.d /etc/systemd/system/zaro-hybrid@.service.d
  printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --link-journal=try-guest --settings=override --machine=%%i\nTimeoutStopSec=20s\n' \
    >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --machine=n-%%i-1 --directory=/var/lib/zaro/hybrid/%%i/rootfs --property=Delegate=yes --setenv=ZARO_CONTAINER=%%i --setenv=ZARO_RUNTIME=hybrid\nTimeoutStopSec=20s\n' \
    >"$HYBRID_DROPIN"
  systemctl daemon-reload
}

make_bootable() {
  rm -rf "$1"
  make_busybox_rootfs "$1"
  ln -s ../bin/busybox "$1/sbin/init"
}

failed_units() { systemctl list-units --failed --no-legend --plain | awk '{print $1}'; }

state() { jq -r --arg id "$1" ".workloads[\$id] | $2" "$STATE"; }

# A running container workload whose tree holds a file and a file capability.
running_container() {
  run zaro workload create --name "$1"
  assert_success
  make_bootable "/var/lib/machines/c-$1-1"
  echo kept >"/var/lib/machines/c-$1-1/root/keep.txt"
  cp /bin/busybox "/var/lib/machines/c-$1-1/bin/ping-cap"
  setcap cap_net_raw+ep "/var/lib/machines/c-$1-1/bin/ping-cap"
  run zaro workload start "$1"
  assert_success
}

@test "container -> hybrid-native -> container carries the tree, its capabilities and the machine names" {
  running_container web
  run zaro workload toggle web --no-color
  assert_success
  assert_line --index 0 "Toggle: container → hybrid-native for workload web"
  assert_line "  [1/5] Stopping container workload..."
  assert_line "         Stopped."
  assert_line --regexp '^         Snapshot: file:/var/lib/zaro/toggle-snapshots/web-[0-9]+\.tar\.gz$'
  assert_line "  [3/5] Switching backend: container → hybrid-native..."
  assert_line "         Machine name: c-web-1 → n-web-1"
  assert_line "         Removed old rootfs: /var/lib/machines/c-web-1"
  assert_line "         Restored to /var/lib/zaro/hybrid/web/rootfs"
  assert_line "         Started."
  assert_line "Workload web toggled: container → hybrid-native (running)"
  [ "$(state web '"\(.mode) \(.machine_name) \(.state) \(.toggle_count) \(.previous_mode)"')" = "hybrid-native n-web-1 running 1 null" ]
  [ "$(systemctl is-active zaro-hybrid@web.service)" = active ]
  # The old mode's unit was stopped, not killed: nothing is left failed.
  [ -z "$(failed_units)" ]
  [ ! -e /var/lib/machines/c-web-1 ]
  [ -z "$(ls -A /var/lib/machines)" ]  # no tree left aside, no lock file
  [ "$(cat /var/lib/zaro/hybrid/web/rootfs/root/keep.txt)" = kept ]
  getcap /var/lib/zaro/hybrid/web/rootfs/bin/ping-cap | grep -q cap_net_raw
  archive=$(state web '.cas_refs[0]')
  [ "$(stat -c %a "${archive#file:}")" = 600 ]
  # One gzip member that gzip and tar read as they are.
  gzip -t "${archive#file:}"
  tar tzf "${archive#file:}" | grep -qx './root/keep.txt'
  [ -z "$(ls -A /var/lib/zaro/toggle-snapshots | grep -v '^web-[0-9]*\.tar\.gz$')" ]
  [ ! -e /var/lib/zaro/workload-configs/toggle-web.json ]

  run zaro workload toggle web --no-color
  assert_success
  assert_line "  [1/5] Stopping hybrid-native workload..."
  assert_line "         Machine name: n-web-1 → c-web-1"
  assert_line "         Removed old rootfs: /var/lib/zaro/hybrid/web/rootfs"
  assert_line "         Restored to /var/lib/machines/c-web-1"
  assert_line "Workload web toggled: hybrid-native → container (running)"
  [ "$(state web '"\(.mode) \(.machine_name) \(.state) \(.toggle_count) \(.cas_refs | length)"')" = "container c-web-1 running 2 2" ]
  [ "$(machinectl show c-web-1 -p State --value)" = running ]
  [ ! -e /etc/systemd/system/zaro-hybrid@web.service ]
  [ "$(cat /var/lib/machines/c-web-1/root/keep.txt)" = kept ]
  getcap /var/lib/machines/c-web-1/bin/ping-cap | grep -q cap_net_raw
  [ -z "$(ls -A /var/lib/zaro/hybrid/web)" ]
  [ -z "$(failed_units)" ]
  zaro workload stop web
  [ -z "$(failed_units)" ]
}

@test "a toggle after a killed start stops the starting unit first: the old mode never comes up beside the new" {
  run zaro workload create --name ks
  assert_success
  make_bootable /var/lib/machines/c-ks-1
  kill_while_activating systemd-nspawn@c-ks-1.service zaro workload start ks
  run zaro workload toggle ks --no-color
  assert_success
  refute_line "         Already stopped."
  assert_line "         Starting (activating): stopping it, which cancels the start."
  assert_line "Workload ks toggled: container → hybrid-native (running)"
  # The old mode's start job went with the stop: nothing is left to run it.
  [ -z "$(systemctl list-jobs --no-legend systemd-nspawn@c-ks-1.service)" ]
  [ "$(systemctl show -p ActiveState --value systemd-nspawn@c-ks-1.service)" = inactive ]
  [ "$(systemctl is-active zaro-hybrid@ks.service)" = active ]
  [ -z "$(failed_units)" ]
  zaro workload stop ks
  rm -r /etc/systemd/system/systemd-nspawn@c-ks-1.service.d
  systemctl daemon-reload
}

@test "hybrid-kvm <-> container" {
  printf '[workload]\nname = "vm1"\nmode = "hybrid-kvm"\n[kernel]\npath = "/boot/vmlinuz-zaro"\n' >/run/vm1.toml
  run zaro workload create --manifest /run/vm1.toml
  assert_success
  make_bootable /var/lib/zaro/vms/vm1
  echo vm-data >/var/lib/zaro/vms/vm1/root/data.txt
  run zaro workload start vm1
  assert_success

  run zaro workload toggle vm1 --no-color
  assert_success
  assert_line "  [1/5] Stopping hybrid-kvm workload..."
  assert_line "         Machine name: k-vm1-1 → c-vm1-1"
  assert_line "         Removed old rootfs: /var/lib/zaro/vms/vm1"
  assert_line "Workload vm1 toggled: hybrid-kvm → container (running)"
  [ "$(systemctl is-active zaro-vm@vm1.service)" != active ]
  [ "$(machinectl show c-vm1-1 -p State --value)" = running ]
  [ "$(cat /var/lib/machines/c-vm1-1/root/data.txt)" = vm-data ]
  [ "$(state vm1 '"\(.mode) \(.type) \(.machine_name)"')" = "container container c-vm1-1" ]

  run zaro workload toggle vm1 --target-mode hybrid-kvm --no-color
  assert_success
  assert_line "         Machine name: c-vm1-1 → k-vm1-1"
  assert_line "Workload vm1 toggled: container → hybrid-kvm (running)"
  [ "$(systemctl is-active zaro-vm@vm1.service)" = active ]
  [ "$(cat /var/lib/zaro/vms/vm1/root/data.txt)" = vm-data ]
  [ ! -e /var/lib/machines/c-vm1-1 ]
  zaro workload stop vm1
}

@test "a failed start in the new mode rolls back onto the old tree, intact" {
  running_container db
  mv "$HYBRID_DROPIN" /run/hybrid-dropin.conf
  systemctl daemon-reload
  run zaro workload toggle db --no-color
  mv /run/hybrid-dropin.conf "$HYBRID_DROPIN"
  systemctl daemon-reload
  assert_failure
  assert_line "  [5/5] Starting workload in hybrid-native mode..."
  assert_line --partial "  ✗ Toggle failed: failed to start workload in hybrid-native mode: "
  assert_line "  Rolling back to container mode..."
  assert_line "  ⚠ Rolled back to container mode."
  assert_line --partial "Error: failed to start workload in hybrid-native mode: "
  # The record as the rollback leaves it: previous mode and name, stopped, no toggle counted.
  [ "$(state db '"\(.mode) \(.machine_name) \(.state) \(.toggle_count) \(.previous_mode)"')" = "container c-db-1 stopped 0 null" ]
  [ "$(state db '.cas_refs[0]')" != null ]
  # The old tree is back whole and runs again; what the target mode made stays.
  [ "$(cat /var/lib/machines/c-db-1/root/keep.txt)" = kept ]
  getcap /var/lib/machines/c-db-1/bin/ping-cap | grep -q cap_net_raw
  [ "$(machinectl show c-db-1 -p State --value)" = running ]
  [ "$(systemctl is-active zaro-hybrid@db.service)" != active ]
  [ -e /etc/systemd/system/zaro-hybrid@db.service ]
  [ -z "$(ls -A /var/lib/machines /var/lib/zaro/hybrid/db | grep zaro-toggle)" ]
  [ ! -e /var/lib/zaro/workload-configs/toggle-db.json ]
  zaro workload stop db
}

@test "a snapshot that cannot be written whole rolls back and leaves no archive, not even a part" {
  running_container full
  head -c 4M /dev/urandom >/var/lib/machines/c-full-1/root/noise
  sum=$(sha256sum </var/lib/machines/c-full-1/root/noise)
  mkdir -p /var/lib/zaro/toggle-snapshots
  mount -t tmpfs -o size=1m tmpfs /var/lib/zaro/toggle-snapshots
  run zaro workload toggle full --no-color
  left=$(ls -A /var/lib/zaro/toggle-snapshots)
  umount /var/lib/zaro/toggle-snapshots
  assert_failure
  assert_line --partial "  ✗ Toggle failed: CAS snapshot failed: tar snapshot failed: "
  assert_line --partial "no space left on device"
  assert_line "  ⚠ Rolled back to container mode."
  [ -z "$left" ]
  [ -z "$(ls -A /var/lib/zaro/hybrid/full 2>/dev/null | grep zaro-toggle)" ]  # nor the tree unpacked alongside
  [ "$(state full '"\(.mode) \(.state) \(.cas_refs | length)"')" = "container stopped 0" ]
  [ "$(sha256sum </var/lib/machines/c-full-1/root/noise)" = "$sum" ]
  [ "$(machinectl show c-full-1 -p State --value)" = running ]
  zaro workload stop full
}

@test "refusals: toggling state, bad targets, same mode, unsupported paths" {
  run zaro workload create --name t1
  assert_success
  jq '.workloads.t1.state = "toggling"' "$STATE" >/run/s && mv /run/s "$STATE"
  run zaro workload toggle t1
  assert_failure
  assert_output --partial 'failed to begin toggle: workload "t1" is in state "toggling", cannot toggle (must be running, stopped, or frozen)'
  [ "$(jq -r '.phase, .snapshot_ref' /var/lib/zaro/workload-configs/toggle-t1.json)" = "$(printf 'init\nnull')" ]
  rm /var/lib/zaro/workload-configs/toggle-t1.json
  jq '.workloads.t1.state = "stopped"' "$STATE" >/run/s && mv /run/s "$STATE"
  cp "$STATE" /run/before.json

  while IFS='|' read -r args message; do
    # shellcheck disable=SC2086 # the arguments are words
    run zaro workload toggle $args
    assert_failure
    assert_output --partial "$message"
  done <<'EOF'
t1 --target-mode vm|invalid target mode "vm" (valid: container, hybrid-native, hybrid-kvm, hybrid-emulated)
t1 --target-mode container|workload "t1" is already in container mode
t1 --target-mode hybrid-emulated|toggle from container to hybrid-emulated is not supported
nobody|workload "nobody" not found
EOF
  cmp "$STATE" /run/before.json
  [ ! -e /var/lib/zaro/workload-configs/toggle-t1.json ]

  run zaro workload create --name emu --mode hybrid-emulated
  run zaro workload toggle emu
  assert_failure
  assert_output --partial 'cannot auto-detect toggle target for mode "hybrid-emulated" — use --target-mode'
}

# What a toggle container -> hybrid-native of $1, killed in its restore phase, leaves behind.
killed_toggle() {
  mv "/var/lib/machines/c-$1-1" "/var/lib/machines/.c-$1-1.zaro-toggle-old"
  jq --arg id "$1" '.workloads[$id] |= (.state = "toggling" | .previous_mode = "container" |
    .previous_machine_name = "c-\($id)-1" | .mode = "hybrid-native" | .machine_name = "n-\($id)-1")' "$STATE" >/run/s
  mv /run/s "$STATE"
  mkdir -p /var/lib/zaro/workload-configs
  printf '{"workload_id":"%s","from_mode":"container","to_mode":"hybrid-native","started_at":"2026-12-15T00:00:00Z","phase":"restore","previous_rootfs":"/var/lib/machines/c-%s-1"}' \
    "$1" "$1" >"/var/lib/zaro/workload-configs/toggle-$1.json"
  # The tree it was unpacking beside the target as it packed, half made.
  mkdir -p "/var/lib/zaro/hybrid/$1/.rootfs.zaro-toggle-early/root"
  echo half >"/var/lib/zaro/hybrid/$1/.rootfs.zaro-toggle-early/root/half.txt"
}

@test "a killed toggle is undone by the next start or toggle; the new tree never keeps stale files or follows a link" {
  running_container kt
  zaro workload stop kt
  killed_toggle kt
  run zaro workload start kt --no-color
  assert_success
  assert_line "Recovering an interrupted toggle of kt (container → hybrid-native, phase restore)..."
  assert_line "         Previous rootfs put back: /var/lib/machines/c-kt-1"
  assert_line "Workload kt started."
  [ "$(state kt '"\(.mode) \(.machine_name) \(.state) \(.previous_mode)"')" = "container c-kt-1 running null" ]
  [ "$(cat /var/lib/machines/c-kt-1/root/keep.txt)" = kept ]
  [ ! -e /var/lib/zaro/workload-configs/toggle-kt.json ]
  [ ! -e /var/lib/zaro/hybrid/kt/.rootfs.zaro-toggle-early ]
  zaro workload stop kt

  # Killed again; this time the next toggle recovers and then runs, onto a
  # target place holding a stale tree behind a link.
  killed_toggle kt
  mkdir -p /srv/victim/root /var/lib/zaro/hybrid/kt
  echo stale >/srv/victim/root/stale.txt
  ln -s /srv/victim /var/lib/zaro/hybrid/kt/rootfs
  run zaro workload toggle kt --no-color
  assert_success
  assert_line "Recovering an interrupted toggle of kt (container → hybrid-native, phase restore)..."
  assert_line "Toggle: container → hybrid-native for workload kt"
  assert_line "Workload kt toggled: container → hybrid-native (running)"
  [ ! -L /var/lib/zaro/hybrid/kt/rootfs ]
  [ ! -e /var/lib/zaro/hybrid/kt/rootfs/root/stale.txt ]
  [ "$(cat /var/lib/zaro/hybrid/kt/rootfs/root/keep.txt)" = kept ]
  [ ! -e /var/lib/zaro/hybrid/kt/rootfs/root/half.txt ]
  [ -z "$(ls -A /var/lib/zaro/hybrid/kt | grep zaro-toggle)" ]
  [ "$(cat /srv/victim/root/stale.txt)" = stale ]
  [ "$(ls /srv/victim/root)" = stale.txt ]
  [ ! -e /var/lib/machines/c-kt-1 ]
  [ -z "$(ls -A /var/lib/machines | grep zaro-toggle)" ]
  zaro workload stop kt
}

# toggle_killed_in ID PHASE: a toggle of ID killed with -9 at a fixed point:
# its first `systemctl start` once its progress file names PHASE, which a
# stand-in systemctl on PATH holds until the kill (a wait for the phase alone
# races a fast toggle to its end).
toggle_killed_in() {
  local hold=/run/toggle-hold
  rm -rf "$hold" && mkdir -p "$hold"
  cat >"$hold/systemctl" <<EOF
#!/bin/bash
if [ "\$1" = start ] && grep -q '"phase": *"$2"' /var/lib/zaro/workload-configs/toggle-$1.json 2>/dev/null; then
  echo \$\$ >$hold/held
  exec sleep 600
fi
exec /usr/bin/systemctl "\$@"
EOF
  chmod +x "$hold/systemctl"
  PATH=$hold:$PATH zaro workload toggle "$1" >/dev/null 2>&1 &
  local pid=$!
  wait_until 1200 test -s "$hold/held"
  kill -9 "$pid"
  wait "$pid" || true
  kill -9 "$(cat "$hold/held")" 2>/dev/null || true
  rm -rf "$hold"
}

# The workload's trees in either mode, and what a toggle keeps beside them.
trees_of() { ls -d /var/lib/machines/c-"$1"-* /var/lib/zaro/hybrid/"$1"/rootfs 2>/dev/null || true; }
leftovers_of() { ls -A /var/lib/machines "/var/lib/zaro/hybrid/$1" 2>/dev/null | grep zaro-toggle || true; }

@test "a toggle killed with -9 again and again leaves one tree and the machine names where they were" {
  running_container kk
  local round
  for round in 1 2; do
    toggle_killed_in kk start
    run zaro workload start kk --no-color
    assert_success
    assert_line "         Removed the unfinished hybrid-native rootfs: /var/lib/zaro/hybrid/kk/rootfs"
    [ "$(trees_of kk)" = /var/lib/machines/c-kk-1 ]
    [ -z "$(leftovers_of kk)" ]
    [ "$(state kk '"\(.mode) \(.machine_name) \(.state)"')" = "container c-kk-1 running" ]
    [ "$(systemctl is-active zaro-hybrid@kk.service)" != active ]
    [ "$(cat /var/lib/machines/c-kk-1/root/keep.txt)" = kept ]
  done

  run zaro workload toggle kk
  assert_success
  for round in 1 2; do
    toggle_killed_in kk start
    run zaro workload start kk
    assert_success
    [ "$(trees_of kk)" = /var/lib/zaro/hybrid/kk/rootfs ]
    [ -z "$(leftovers_of kk)" ]
    [ "$(state kk '"\(.mode) \(.machine_name) \(.state)"')" = "hybrid-native n-kk-1 running" ]
  done
  # The machine name the next whole toggle takes is still the first.
  run zaro workload toggle kk --no-color
  assert_success
  assert_line "         Machine name: n-kk-1 → c-kk-1"
  [ "$(trees_of kk)" = /var/lib/machines/c-kk-1 ]
  zaro workload stop kk
}

@test "start and restart during a toggle wait for it, and one copy of the workload runs after" {
  running_container lk
  zaro workload toggle lk --no-color >"$BATS_TEST_TMPDIR/toggle.out" 2>&1 &
  local pid=$!
  wait_until 120 test -e /var/lib/zaro/workload-configs/toggle-lk.json
  run --separate-stderr zaro workload start lk
  assert_success
  [ "$stderr" = "Waiting for another command on workload lk (a toggle, start, stop or restart) to end..." ]
  assert_output "Workload lk is already running."
  wait "$pid"
  grep -q 'Workload lk toggled: container → hybrid-native (running)' "$BATS_TEST_TMPDIR/toggle.out"

  # Two restarts at once, while another toggle runs: each waits its turn.
  zaro workload toggle lk --no-color >"$BATS_TEST_TMPDIR/toggle.out" 2>&1 &
  pid=$!
  wait_until 120 test -e /var/lib/zaro/workload-configs/toggle-lk.json
  zaro workload restart lk >"$BATS_TEST_TMPDIR/r1.out" 2>&1 &
  local r1=$!
  zaro workload restart lk >"$BATS_TEST_TMPDIR/r2.out" 2>&1
  wait "$r1"
  wait "$pid"
  grep -q 'Workload lk restarted.' "$BATS_TEST_TMPDIR/r1.out"
  grep -q 'Workload lk restarted.' "$BATS_TEST_TMPDIR/r2.out"
  [ "$(state lk '"\(.mode) \(.machine_name) \(.state)"')" = "container c-lk-1 running" ]
  [ "$(systemctl is-active systemd-nspawn@c-lk-1.service)" = active ]
  [ "$(systemctl is-active zaro-hybrid@lk.service)" != active ]
  [ "$(systemctl list-units --failed --plain --no-legend | grep -c 'lk')" = 0 ]
  [ "$(trees_of lk)" = /var/lib/machines/c-lk-1 ]

  # A toggle while a lifecycle command holds the workload is refused, not queued.
  zaro workload restart lk >/dev/null 2>&1 &
  r1=$!
  wait_until 120 sh -c "! flock -n /var/lib/zaro/workload-configs/toggle-lk.lock true"
  run zaro workload toggle lk
  assert_failure
  assert_output --partial 'Error: workload "lk" is busy: another command is starting, stopping or restarting it'
  wait "$r1"
  zaro workload stop lk
}
