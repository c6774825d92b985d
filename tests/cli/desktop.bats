# sandbox: systemd
load helpers

setup_file() {
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
}

setup() {
  # A browser opener that records how it was started.
  mkdir -p /run/desktest/bin /run/desktest/empty
  cat >/run/desktest/bin/firefox <<'EOF'
#!/bin/sh
echo "$@" >>/run/desktest/opened
EOF
  chmod +x /run/desktest/bin/firefox
  rm -f /run/desktest/opened
}

teardown() {
  local d
  for d in /var/lib/zaro/vms/*/; do
    [[ -d $d ]] || continue
    "$ZARO" vm destroy "$(basename "$d")" >/dev/null 2>&1 || true
  done
  rm -rf /var/lib/zaro/vms
}

# guest_address NAME: gives the running VM's guest the address 192.0.2.7.
guest_address() {
  nsenter --target "$(systemctl show -p MainPID --value "zaro-vm@$1.service")" -n ip addr add 192.0.2.7/24 dev lo
}

@test "desktop create makes a desktop VM with its Strand settings" {
  run "$ZARO" desktop create office1
  assert_success
  assert_output "Creating desktop VM: office1
  Image:       zaro/desktop-productivity
  Strand Profile: office
  Memory:      2G
Creating VM: office1
  Image:   zaro/desktop-productivity
  Kernel:  kernel-desktop
  Memory:  2G
  CPUs:    2
  Network: default

VM office1 created successfully.
Start with: zaro vm start office1

Desktop VM office1 created.
Connect with: zaro desktop connect office1"

  run sed '/^created:/d' /var/lib/zaro/vms/office1/config.yaml
  assert_output 'name: office1
image: zaro/desktop-productivity
kernel: kernel-desktop
memory: 2G
cpu: 2
type: desktop
strand_profile: office
network: default'
  grep -Fxq 'CPUQuota=200%' /etc/systemd/system/zaro-vm@office1.service
  grep -Fxq 'MemoryMax=2G' /etc/systemd/system/zaro-vm@office1.service

  cmp /var/lib/zaro/vms/office1/strand.conf - <<'EOF'
# Strand Configuration for office1
# Profile: office

[server]
encoding = h264_main
resolution = 1920x1080
framerate = 60
bitrate = 2000
latency_target = 54

[audio]
enabled = true
bitrate = 128

[input]
keyboard = true
mouse = true
touch = true
EOF
  run systemd-analyze verify /etc/systemd/system/zaro-vm@office1.service
  assert_success
}

@test "desktop create refuses an unknown profile or a bad name and writes nothing" {
  run "$ZARO" desktop create d1 --strand-profile cinema
  assert_failure
  assert_output --partial "Error: invalid Strand profile: cinema"
  refute_output --partial "Creating"
  [[ ! -e /var/lib/zaro/vms/d1 ]]

  for name in .. "a/b" "a b"; do
    run "$ZARO" desktop create "$name"
    assert_failure
    assert_output --partial "invalid VM name"
    assert_line "Creating desktop VM: $name"
    refute_output --partial "Creating VM"
    run "$ZARO" desktop connect "$name"
    assert_failure
    assert_output --partial "invalid VM name"
  done
  [[ ! -e /var/lib/zaro/vms ]]
}

@test "desktop list shows desktop VMs only" {
  run "$ZARO" desktop list
  assert_success
  assert_output "$(printf 'NAME\t\tSTATUS\t\tIMAGE\t\t\t\tSTRAND PROFILE')"

  "$ZARO" desktop create gamer -p gaming -i my/desk -m 4G
  "$ZARO" vm create plain
  touch /var/lib/zaro/vms/plain/strand.conf
  mkdir /var/lib/zaro/vms/orphan
  touch /var/lib/zaro/vms/orphan/strand.conf
  mkdir /var/lib/zaro/vms/empty

  run "$ZARO" desktop list
  assert_success
  assert_output "$(printf 'NAME\t\tSTATUS\t\tIMAGE\t\t\t\tSTRAND PROFILE
gamer\t\tstopped\t\tmy/desk\tgaming
orphan\t\tstopped\t\tzaro/desktop-productivity\tconfigured')"
}

@test "desktop connect opens the Strand address of a running VM" {
  "$ZARO" desktop create office1
  run "$ZARO" desktop connect office1
  assert_failure
  assert_output --partial "Error: VM office1 not running or Strand not configured"

  "$ZARO" vm start office1
  run "$ZARO" desktop connect office1
  assert_failure
  assert_output --partial "not running or Strand not configured"
  [[ ! -e /run/desktest/opened ]]

  guest_address office1
  PATH=/run/desktest/bin:/usr/sbin:/usr/bin:/sbin:/bin run "$ZARO" desktop connect office1
  assert_success
  assert_output "Connecting to office1 via Strand...
Strand URL: http://192.0.2.7:6900/strand"
  wait_until 50 test -s /run/desktest/opened
  run cat /run/desktest/opened
  assert_output "http://192.0.2.7:6900/strand"
}

@test "desktop connect reads the guest's port and TLS setting" {
  "$ZARO" desktop create office1
  "$ZARO" vm start office1
  guest_address office1
  settings=/var/lib/zaro/vms/office1/rootfs/etc/strand
  mkdir -p "$settings"

  local -a cases=(
    '{"listen_port": 8443, "tls_enabled": true}|https://192.0.2.7:8443/strand'
    '{"tls_enabled": true}|http://192.0.2.7:6900/strand'
    '{"listen_port": -1, "tls_enabled": true}|http://192.0.2.7:6900/strand'
    '{"listen_port": 7000, "extra": [1]}|http://192.0.2.7:7000/strand'
    'not json|http://192.0.2.7:6900/strand'
  )
  local c
  for c in "${cases[@]}"; do
    printf '%s' "${c%%|*}" >"$settings/server.json"
    PATH=/run/desktest/empty:/usr/sbin:/usr/bin:/sbin:/bin run "$ZARO" desktop connect office1
    assert_success
    assert_line "Strand URL: ${c##*|}"
    assert_line "Open this URL in your browser: ${c##*|}"
  done

  # A guest link out of its tree is not followed.
  rm -rf "$settings"
  mkdir -p /run/desktest/host
  printf '{"listen_port": 1234}' >/run/desktest/host/server.json
  ln -s /run/desktest/host "$settings"
  PATH=/run/desktest/empty:/usr/sbin:/usr/bin:/sbin:/bin run "$ZARO" desktop connect office1
  assert_success
  assert_line "Strand URL: http://192.0.2.7:6900/strand"
}
