# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

STATE=/var/lib/zaro/workload-state.json

setup_file() {
  make_busybox_rootfs /var/lib/zaro/images/busybox
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
  # User-namespaced nspawn cannot mount /proc in this sandbox: the host
  # template (-U) and the hybrid unit (--private-users=pick) get drop-ins
  # that run the same container without a user namespace. BusyBox init
  # powers off on SIGUSR2, not on systemd's SIGRTMIN+3.
  mkdir -p /etc/systemd/system/systemd-nspawn@.service.d /etc/systemd/system/zaro-hybrid@.service.d
  printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --link-journal=try-guest --settings=override --machine=%%i\nTimeoutStopSec=20s\n' \
    >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --machine=n-%%i-1 --directory=/var/lib/zaro/hybrid/%%i/rootfs --property=Delegate=yes --setenv=ZARO_CONTAINER=%%i --setenv=ZARO_RUNTIME=hybrid\nTimeoutStopSec=20s\n' \
    >/etc/systemd/system/zaro-hybrid@.service.d/zz-sandbox.conf
  systemctl daemon-reload
}

teardown() {
  local m
  for m in $(machinectl list --no-legend 2>/dev/null | awk '{print $1}'); do
    machinectl terminate "$m" 2>/dev/null || true
  done
  systemctl stop 'zaro-hybrid@*.service' 'zaro-vm@*.service' 'zaro-container@*.service' 2>/dev/null || true
  systemctl reset-failed 2>/dev/null || true
  rm -rf /var/lib/machines/* /var/lib/zaro/hybrid /var/lib/zaro/vms "$STATE" /etc/systemd/system/zaro-hybrid@?*.service \
    /etc/systemd/system/zaro-vm@?*.service /etc/systemd/system/zaro-container@*.service
  systemctl daemon-reload
}

# An assembled tree keeps file contents only (store objects carry no modes or
# links), so a test that boots one puts a runnable BusyBox tree in its place.
make_bootable() {
  rm -rf "$1"
  make_busybox_rootfs "$1"
  ln -s ../bin/busybox "$1/sbin/init"
}

state_of() { jq -r --arg id "$1" '.workloads[$id].state' "$STATE"; }

@test "container workload: create from an image, start, list, freeze, thaw, stop, restart" {
  run zaro workload create --name web --image busybox --no-color
  assert_success
  assert_line "Creating workload: web (mode: container)"
  assert_line "Machine:     c-web-1"
  assert_line "  Backend: Zaro (systemd-nspawn)"
  assert_line "Workload web created (stopped)."
  # Every file is the tree's own copy, on another file system than the store here too: no per-file notes.
  refute_output --partial 'Warning'
  # Measured times are rounded: "468ms" or "1.2s", never "468.1071ms".
  assert_line --regexp '^  CAS:     [0-9]+ stored, [0-9]+ deduplicated \(([0-9]+ms|[0-9]+\.[0-9]s)\)$'
  assert_line --regexp '^  Rootfs:   /var/lib/machines/c-web-1 \([0-9]+ files, [0-9]+ dirs, ([0-9]+ms|[0-9]+\.[0-9]s)\)$'
  cmp /var/lib/zaro/images/busybox/bin/busybox /var/lib/machines/c-web-1/bin/busybox
  [ "$(stat -c %h /var/lib/machines/c-web-1/bin/busybox)" = 1 ]
  [ "$(jq -r '.workloads.web | [.mode, .type, .state, .machine_name] | join(" ")' "$STATE")" = "container container stopped c-web-1" ]
  # Registration order of members, no empty ones.
  [ "$(jq -r '.workloads.web | keys_unsorted | join(",")' "$STATE")" = \
    "id,type,mode,state,last_state_change,total_runtime_seconds,wake_count,sleep_count,toggle_count,created_at,machine_name" ]

  make_bootable /var/lib/machines/c-web-1
  run zaro workload start web
  assert_success
  assert_output "$(printf 'Starting container workload: web\nWorkload web started.')"
  [ "$(machinectl show c-web-1 -p State --value)" = running ]
  [ "$(state_of web)" = running ]

  run zaro workload start web
  assert_output "Workload web is already running."

  run zaro workload list --no-color
  assert_success
  assert_line --index 0 --regexp '^ID +TYPE +MODE +STATE +UPTIME +CPU +MEM +DOMAIN$'
  # The workload's own machine is no workload of its own.
  assert_line --index 1 --regexp '^web +container +container +running +[0-9]+[smhd].* +- +0M +-$'
  refute_output --partial c-web-1
  run zaro workload status web --no-color
  assert_line "Machine:     c-web-1"
  assert_line "State:       running"
  assert_line --regexp '^Uptime:      [0-9]+s$'

  # systemd 252's machinectl has no freeze verb: the cgroup freezer of the unit is used.
  run zaro workload freeze web
  assert_success
  assert_output "$(printf 'Freezing container workload: web\nWorkload web frozen.')"
  [ "$(systemctl show systemd-nspawn@c-web-1.service -p FreezerState --value)" = frozen ]
  [ "$(state_of web)" = frozen ]
  run zaro workload inspect web --no-color
  assert_line "  State:             running"
  assert_line "  Stored State:      frozen (stale)"

  run zaro workload thaw web
  assert_success
  assert_output "$(printf 'Thawing container workload: web\nWorkload web thawed.')"
  [ "$(systemctl show systemd-nspawn@c-web-1.service -p FreezerState --value)" = running ]

  run zaro workload stop web
  assert_success
  assert_output "$(printf 'Stopping container workload: web\nWorkload web stopped.')"
  wait_until 200 bash -c '[ "$(systemctl is-active systemd-nspawn@c-web-1.service)" = inactive ]'
  [ "$(state_of web)" = stopped ]
  [ "$(jq -r '.workloads.web | "\(.wake_count) \(.sleep_count)"' "$STATE")" = "2 2" ]
  # The workload's machine is never saved as a workload of its own.
  [ "$(jq -r '.workloads["c-web-1"]' "$STATE")" = null ]

  run zaro workload restart web
  assert_success
  assert_output "$(printf 'Restarting container workload: web\nWorkload web restarted.')"
  [ "$(machinectl show c-web-1 -p State --value)" = running ]
  [ "$(state_of web)" = running ]
}

@test "hybrid-native workload: unit from the manifest, start, cgroup freeze, thaw, stop, restart" {
  cat >/run/api.toml <<'TOML'
[workload]
name = "api"
mode = "hybrid-native"
image = "busybox"
[security]
landlock_profile = "webserver"
[resources]
memory_limit = "1G"
cpu_weight = 200
pids_max = 512
TOML
  run zaro workload create --manifest /run/api.toml
  assert_success
  assert_line "Machine:     n-api-1"
  assert_line "  Backend: Hybrid (Landlock + cgroups v2)"
  diff "$ZARO_SRC/tests/fixtures/workload/hybrid-limits.service" /etc/systemd/system/zaro-hybrid@api.service
  run systemd-analyze verify /etc/systemd/system/zaro-hybrid@api.service
  assert_success
  [ "$(jq -r '.workloads.api | "\(.type) \(.isolation.landlock_profile) \(.resources.pids_max) \(.manifest_path)"' "$STATE")" = \
    "container webserver 512 /run/api.toml" ]
  cmp /var/lib/zaro/images/busybox/bin/busybox /var/lib/zaro/hybrid/api/rootfs/bin/busybox

  make_bootable /var/lib/zaro/hybrid/api/rootfs
  run zaro workload start api
  assert_success
  assert_output "$(printf 'Starting hybrid-native workload: api\nWorkload api started.')"
  [ "$(systemctl show zaro-hybrid@api.service -p TasksMax --value)" = 512 ]

  run zaro workload freeze api
  assert_success
  [ "$(cat /sys/fs/cgroup/zaro.slice/zaro-hybrid.slice/zaro-hybrid@api.service/cgroup.freeze)" = 1 ]
  run zaro workload thaw api
  assert_success
  [ "$(cat /sys/fs/cgroup/zaro.slice/zaro-hybrid.slice/zaro-hybrid@api.service/cgroup.freeze)" = 0 ]

  run zaro workload stop api
  assert_success
  assert_output "$(printf 'Stopping hybrid-native workload: api\nWorkload api stopped.')"
  run zaro workload restart api
  assert_success
  [ "$(systemctl is-active zaro-hybrid@api.service)" = active ]
  [ "$(state_of api)" = running ]
  run zaro workload inspect api --no-color
  assert_line "    Unit:            zaro-hybrid@api.service"
  assert_line "    Landlock:        webserver"
}

@test "hybrid-kvm workload: VM unit with the kernel path, start, freeze, thaw, stop, restart" {
  cat >/run/vm1.toml <<'TOML'
[workload]
name = "vm1"
mode = "hybrid-kvm"
[kernel]
path = "/boot/vmlinuz-zaro"
TOML
  run zaro workload create --manifest /run/vm1.toml
  assert_success
  assert_line "Machine:     k-vm1-1"
  assert_line "  Backend: Zaro (KVM)"
  sed 's|kernel-kernel-server|kernel-/boot/vmlinuz-zaro|' "$ZARO_SRC/tests/fixtures/workload/vm.service" |
    diff - /etc/systemd/system/zaro-vm@vm1.service
  run systemd-analyze verify /etc/systemd/system/zaro-vm@vm1.service
  assert_success
  [ "$(jq -r '.workloads.vm1.type' "$STATE")" = vm ]

  run zaro workload start vm1
  assert_success
  assert_output "$(printf 'Starting hybrid-kvm workload: vm1\nWorkload vm1 started.')"
  run zaro workload freeze vm1
  assert_success
  pid=$(systemctl show zaro-vm@vm1.service -p MainPID --value)
  wait_until 50 bash -c "grep -q '^State:.*stopped' /proc/$pid/status"
  run zaro workload thaw vm1
  assert_success
  wait_until 50 bash -c "! grep -q '^State:.*stopped' /proc/$pid/status"
  run zaro workload stop vm1
  assert_success
  run zaro workload restart vm1
  assert_success
  [ "$(systemctl is-active zaro-vm@vm1.service)" = active ]
  run zaro workload list -o json
  assert_success
  [ "$(jq -r '.[] | select(.id == "vm1") | "\(.mode) \(.state) \(.domain)"' <<<"$output")" = "hybrid-kvm running -" ]
}

@test "a machine started outside is discovered and acted on; hostile host names are skipped" {
  make_bootable /var/lib/machines/ext
  mkdir -p '/var/lib/machines/x%n' /var/lib/machines/.snapshots
  machinectl start ext
  wait_for_unit_active systemd-nspawn@ext.service
  run zaro workload list --no-color
  assert_success
  assert_line --regexp '^ext +container +container +running '
  refute_output --partial 'x%n'
  refute_output --partial '.snapshots'
  [ ! -e "$STATE" ]
  run zaro workload start 'x%n'
  assert_failure
  assert_output --partial 'workload "x%n" not found'

  # The machines of a registered workload (its own, an older instance) are
  # never workloads of their own, not even once a save writes discoveries.
  zaro workload create --name tw >/dev/null
  mkdir -p /var/lib/machines/c-tw-1 /var/lib/machines/n-tw-3
  run zaro workload list --no-color
  refute_output --partial c-tw-1
  refute_output --partial n-tw-3

  run zaro workload stop ext
  assert_success
  wait_until 200 bash -c '[ "$(systemctl is-active systemd-nspawn@ext.service)" = inactive ]'
  [ "$(state_of ext)" = stopped ]
  [ "$(jq -r '.workloads | keys | join(" ")' "$STATE")" = "ext tw" ]
  run zaro workload start ext
  assert_success
  [ "$(machinectl show ext -p State --value)" = running ]
}

@test "failures: assembly leaves no entry, a failed restart exits 1 as stopped, unknown modes refuse restart" {
  run zaro workload create --name bad --image no-such-image
  assert_failure
  assert_output --partial 'rootfs assembly failed: image "no-such-image" not found (checked CAS refs, /var/lib/zaro/images/, and filesystem)'
  [ "$(jq -r '.workloads.bad' "$STATE")" = null ]

  # No machine directory: the start of a restart fails.
  run zaro workload create --name web2
  assert_success
  run zaro workload restart web2
  assert_failure
  assert_output --partial 'failed to restart workload web2: systemctl start systemd-nspawn@c-web2-1.service'
  [ "$(state_of web2)" = stopped ]

  jq '.workloads.odd = {id: "odd", type: "other", mode: "weird", state: "stopped"}' "$STATE" >/run/s && mv /run/s "$STATE"
  run zaro workload restart odd
  assert_failure
  assert_output --partial 'unknown workload mode: weird'
  refute_output --partial 'Restarting'
  [ "$(state_of odd)" = stopped ]
}

@test "a workload whose init cannot run, or ends at once, is not started, also under load" {
  local id
  for id in noinit quitinit; do
    run zaro workload create --name "$id"
    assert_success
    make_bootable "/var/lib/machines/c-$id-1"
  done
  ln -sfn ../bin/no-such-init /var/lib/machines/c-noinit-1/sbin/init
  rm /var/lib/machines/c-quitinit-1/sbin/init
  printf '#!/bin/false\n' >/var/lib/machines/c-quitinit-1/sbin/init
  chmod 755 /var/lib/machines/c-quitinit-1/sbin/init
  for id in noinit quitinit; do
    busy_loops 16
    run zaro workload start "$id"
    kill "${BUSY_PIDS[@]}"
    assert_failure
    assert_output --partial "failed to start workload $id: "
    assert_output --regexp "systemd-nspawn@c-$id-1.service (did not stay active after start|is failed)"
    refute_output --partial "Workload $id started."
    [ "$(state_of "$id")" != running ]
  done
}

@test "names systemd refuses as machine names, and trees a full disk cuts short, leave no entry" {
  long=$(printf 'a%.0s' $(seq 1 63))
  for name in my_app "$long"; do
    run zaro workload create --name "$name"
    assert_failure
    assert_output --partial "cannot run under the machine name \"c-$name-1\""
    refute_output --partial "Machine:"
  done
  [ ! -e "$STATE" ] || [ "$(jq -r '.workloads | length' "$STATE")" = 0 ]

  mkdir -p /srv/bigimg/data
  for i in $(seq 1 40); do head -c 32768 /dev/urandom >"/srv/bigimg/data/f$i"; done
  mount -t tmpfs -o size=512k tmpfs /var/lib/machines
  run zaro workload create --name full --image /srv/bigimg
  left=$(ls -A /var/lib/machines)
  umount /var/lib/machines
  assert_failure
  assert_output --partial "rootfs assembly failed: DavuRor assembly failed: "
  assert_output --partial "files could not be placed"
  [ "$(jq -r '.workloads.full' "$STATE")" = null ]
  [ -z "$left" ]
}

@test "stopping a workload whose machine is not running never stops the container of the same name" {
  mkdir -p /etc/systemd/system
  printf '[Service]\nExecStart=/bin/sleep infinity\n' >/etc/systemd/system/zaro-container@.service
  systemctl daemon-reload
  systemctl start zaro-container@web.service
  run zaro workload create --name web
  assert_success
  # A stored "stopping" makes the live state that word, so the stop action runs.
  jq '.workloads.web.state = "stopping"' "$STATE" >/run/s && mv /run/s "$STATE"
  run zaro workload stop web
  assert_success
  [ "$(systemctl is-active zaro-container@web.service)" = active ]
  [ "$(state_of web)" = stopped ]
}

@test "stop after a killed start cancels the start: never 'already stopped' of a unit about to run" {
  run zaro workload create --name web
  assert_success
  make_bootable /var/lib/machines/c-web-1
  kill_while_activating systemd-nspawn@c-web-1.service zaro workload start web
  run zaro workload stop web
  assert_success
  refute_output --partial 'already stopped'
  assert_line 'Workload web is starting (activating): stopping it, which cancels the start.'
  assert_line 'Workload web stopped.'
  # The start job is gone with the stop: nothing is left to make it active.
  [ "$(systemctl show -p ActiveState --value systemd-nspawn@c-web-1.service)" = inactive ]
  [ -z "$(systemctl list-jobs --no-legend systemd-nspawn@c-web-1.service)" ]
  [ -z "$(systemctl list-units --failed --no-legend --plain)" ]
  [ "$(state_of web)" = stopped ]
  run zaro workload stop web
  assert_output 'Workload web is already stopped.'
  rm -r /etc/systemd/system/systemd-nspawn@c-web-1.service.d
}

@test "start of a workload whose unit is stopping waits for the stop, then starts: never 'already running'" {
  run zaro workload create --name web
  assert_success
  make_bootable /var/lib/machines/c-web-1
  run zaro workload start web
  assert_success
  # The stop's last step takes 6 s, the unit deactivating all the while.
  mkdir -p /etc/systemd/system/systemd-nspawn@c-web-1.service.d
  printf '[Service]\nExecStopPost=/bin/sleep 6\n' >/etc/systemd/system/systemd-nspawn@c-web-1.service.d/stop-post.conf
  systemctl daemon-reload
  systemctl stop --no-block systemd-nspawn@c-web-1.service
  wait_until 50 sh -c '[ "$(systemctl show -p ActiveState --value systemd-nspawn@c-web-1.service)" = deactivating ]'
  run zaro workload start web
  rm -r /etc/systemd/system/systemd-nspawn@c-web-1.service.d
  refute_output --partial 'already running'
  if [ "$status" = 0 ]; then
    # Seen stopping (the stop may also have ended before the look): started after it.
    assert_line 'Workload web started.'
    [ "$(systemctl show -p ActiveState --value systemd-nspawn@c-web-1.service)" = active ]
    [ "$(state_of web)" = running ]
  else
    assert_output --regexp 'stopping|deactivating'
  fi
  run zaro workload stop web
  assert_success
}

@test "a stop leaves no failed unit; a unit that had failed before is left as it was" {
  run zaro workload create --name web
  assert_success
  make_bootable /var/lib/machines/c-web-1
  run zaro workload start web
  assert_success
  run zaro workload stop web
  assert_success
  [ -z "$(systemctl list-units --failed --no-legend --plain)" ]
  # A hybrid unit that failed on its own keeps its failure through a stop.
  mkdir -p /var/lib/zaro/hybrid/h/rootfs
  printf '[Service]\nExecStart=/bin/false\n' >/etc/systemd/system/zaro-hybrid@h.service
  systemctl daemon-reload
  systemctl start zaro-hybrid@h.service || true
  # A simple unit is started before its program ends: its failure comes after.
  timeout 30 sh -c 'until [ "$(systemctl is-failed zaro-hybrid@h.service)" = failed ]; do sleep 0.1; done'
  jq -n '{workloads: {h: {id: "h", type: "container", mode: "hybrid-native", state: "stopping"}}}' >"$STATE"
  run zaro workload stop h
  assert_success
  [ "$(systemctl is-failed zaro-hybrid@h.service)" = failed ]
}

@test "unit values are checked before anything is written" {
  printf '[workload]\nname = "vm2"\nmode = "hybrid-kvm"\n[kernel]\npath = "/boot/x --debug"\n' >/run/vm2.toml
  run zaro workload create --manifest /run/vm2.toml
  assert_failure
  assert_output --partial 'invalid kernel profile "/boot/x --debug"'
  [ ! -e "$STATE" ] || [ "$(jq -r '.workloads.vm2' "$STATE")" = null ]
  [ ! -e /etc/systemd/system/zaro-vm@vm2.service ]
  [ ! -e /var/lib/zaro/vms/vm2 ]
}

@test "images: the images directory only yields what lies beneath it; host directories only from --image" {
  make_busybox_rootfs /srv/tree
  ln -sfn /srv/tree /var/lib/zaro/images/escape
  printf '[workload]\nname = "m1"\nimage = "/srv/tree"\n' >/run/m1.toml
  run zaro workload create --manifest /run/m1.toml
  assert_failure
  assert_output --partial 'image "/srv/tree" not found'
  printf '[workload]\nname = "m2"\nimage = "escape"\n' >/run/m2.toml
  run zaro workload create --manifest /run/m2.toml
  assert_failure
  assert_output --partial 'image "escape" not found'
  run zaro workload create --name m3 --image /srv/tree
  assert_success
  assert_line "  Image:   /srv/tree"
  cmp /srv/tree/bin/busybox /var/lib/machines/c-m3-1/bin/busybox
  rm /var/lib/zaro/images/escape
}

@test "signed release manifests: verify and create pass with the key and fail once the name is edited" {
  cd /run
  openssl ecparam -name prime256v1 -genkey -noout -out key.pem
  openssl ec -in key.pem -pubout -out pub.pem
  printf 'zaro-manifest-v2\nchannel=release\nworkload.name=web\nworkload.mode=container\nworkload.domain=\nworkload.image=\nsignature.algorithm=cosign-ecdsa-p256\nsignature.key_id=ops\n' >payload
  cmp payload "$ZARO_SRC/tests/fixtures/workload/payload.txt"
  sig=$(openssl dgst -sha256 -sign key.pem payload | base64 -w0)
  printf '[workload]\nname = "web"\nmode = "container"\n[maturity]\nchannel = "release"\n[signature]\nalgorithm = "cosign-ecdsa-p256"\nkey_id = "ops"\nvalue = "%s"\n' "$sig" >web.toml
  sed 's/name = "web"/name = "web9"/' web.toml >edited.toml

  run zaro verify web.toml --verify-key pub.pem --no-color
  assert_success
  assert_output "$(cat "$ZARO_SRC/tests/fixtures/workload/verify-ok.txt")"
  run zaro verify edited.toml --verify-key pub.pem --no-color
  assert_failure
  assert_line "✗ REJECTED — signature verification failed: signature does not verify against trusted key pub.pem"

  # JSON is printed either way; the exit status says whether the manifest may run.
  run --separate-stderr zaro verify web.toml -o json
  assert_failure
  diff <(echo "$output") "$ZARO_SRC/tests/fixtures/workload/verify-nokey.json"
  run --separate-stderr zaro verify web.toml -o json --verify-key pub.pem
  assert_success
  [ "$(jq -r .CryptoVerified <<<"$output")" = true ]

  run zaro workload create --manifest edited.toml --verify-key pub.pem
  assert_failure
  assert_output --partial 'verify-before-run rejected workload "web9": signature verification failed: signature does not verify against trusted key pub.pem (mode=required, channel=release)'
  [ ! -e "$STATE" ]
  run --separate-stderr zaro workload create --manifest web.toml --verify-key pub.pem
  assert_success
  [ "$stderr" = "✓ verify-before-run: signature cryptographically verified." ] || [ "$stderr" = $'\e[32m✓\e[0m verify-before-run: signature cryptographically verified.' ]
  [ "$(jq -r '.workloads.web.manifest_path' "$STATE")" = web.toml ]
}

@test "status and inspect of a stored workload, and thirty parallel creates" {
  cp "$ZARO_SRC/tests/fixtures/workload/state-full.json" "$STATE"
  run zaro workload status api --no-color
  assert_success
  assert_output "$(cat "$ZARO_SRC/tests/fixtures/workload/status.txt")"
  run zaro workload inspect api --no-color
  assert_success
  assert_output "$(cat "$ZARO_SRC/tests/fixtures/workload/inspect.txt")"
  run zaro workload inspect api -o json
  assert_success
  [ "$(jq -c '[.state, .stored_state, .domain, .cas_refs[0], .resources.cpu_weight]' <<<"$output")" = \
    '["stopped","running","api.example.org","base-0123456789ab.json",200]' ]
  # Showing writes nothing.
  cmp "$ZARO_SRC/tests/fixtures/workload/state-full.json" "$STATE"

  rm -f "$STATE"
  for i in $(seq 1 30); do zaro workload create --name "p$i" >/dev/null 2>&1 & done
  wait
  [ "$(jq '.workloads | length' "$STATE")" = 30 ]
}
