# sandbox: systemd
load helpers

setup_file() {
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
}

# The unit's main process: the runtime's guest.
main_pid() {
  systemctl show -p MainPID --value "zaro-vm@$1.service"
}

teardown() {
  local d
  for d in /var/lib/zaro/vms/*/; do
    [[ -d $d ]] || continue
    "$ZARO" vm destroy "$(basename "$d")" >/dev/null 2>&1 || true
  done
  rm -rf /var/lib/zaro/vms /etc/systemd/system/zaro-vm@*.service.d
  ip addr del 198.51.100.1/24 dev lo 2>/dev/null || true
}

# The unit of `vm create web` with every flag at its default.
expected_web_unit() {
  cat <<'EOF'
[Unit]
Description=Zaro VM web
After=network.target zaro-runtime.service
Requires=zaro-runtime.service

[Service]
Type=notify
ExecStart=/usr/bin/zaro-runtime \
    --name=web \
    --image=zaro/server \
    --kernel=kernel-server \
    --memory=256M \
    --cpu=1
ExecStop=/usr/bin/zaro-runtime --stop --name=web
Restart=on-failure
RestartSec=5

# Resource Limits (cgroups v2)
MemoryMax=256M
CPUQuota=100%
TasksMax=4096

# Security
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectControlGroups=yes

[Install]
WantedBy=multi-user.target
EOF
}

@test "vm create writes the unit byte for byte, the config and nothing else" {
  run "$ZARO" vm create web
  assert_success
  assert_output "Creating VM: web
  Image:   zaro/server
  Kernel:  kernel-server
  Memory:  256M
  CPUs:    1
  Network: default

VM web created successfully.
Start with: zaro vm start web"

  unit=/etc/systemd/system/zaro-vm@web.service
  cmp "$unit" <(expected_web_unit)
  [[ $(stat -c %a "$unit") == 644 ]]

  run sed '/^created:/d' /var/lib/zaro/vms/web/config.yaml
  assert_output 'name: web
image: zaro/server
kernel: kernel-server
memory: 256M
cpu: 1
type: vm
strand_profile: ""
network: default'
  grep -Eq '^created: "?[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"?$' /var/lib/zaro/vms/web/config.yaml
  [[ ! -e /var/lib/zaro/vms/web/environment && ! -e /var/lib/zaro/vms/web/mounts ]]
  # Created, not enabled and not started.
  run systemctl is-enabled zaro-vm@web.service
  assert_output disabled
  run systemctl is-active zaro-vm@web.service
  assert_output inactive
}

@test "systemd-analyze verify accepts the generated units" {
  "$ZARO" vm create web
  "$ZARO" vm create big --kernel ml --cpu 4 --memory 1.5G --image 'registry:5000/team/img:1%b'
  run systemd-analyze verify /etc/systemd/system/zaro-vm@web.service /etc/systemd/system/zaro-vm@big.service
  assert_success
  refute_output
}

@test "vm create flags reach the unit, the config and the environment file" {
  run "$ZARO" vm create big -k ml -c 4 -m 2G -i 'img%1$HOME' -n lan --env A=1 -e 'B=2,3' --attach /srv
  assert_success
  assert_line "  Attach:  /srv"
  unit=/etc/systemd/system/zaro-vm@big.service
  # '%' and '$' reach the runtime literally: escaped for systemd's specifiers and variables.
  grep -Fxq '    --image=img%%1$$HOME \' "$unit"
  grep -Fxq '    --kernel=kernel-ml \' "$unit"
  grep -Fxq '    --cpu=4' "$unit"
  grep -Fxq 'CPUQuota=400%' "$unit"
  grep -Fxq 'MemoryMax=2G' "$unit"
  printf 'A=1\nB=2,3' | cmp - /var/lib/zaro/vms/big/environment
  [[ -d /var/lib/zaro/vms/big/mounts ]]
  grep -Fxq 'type: vm' /var/lib/zaro/vms/big/config.yaml
  grep -Fxq 'network: lan' /var/lib/zaro/vms/big/config.yaml

  "$ZARO" vm create desk --kernel desktop
  grep -Fxq 'type: desktop' /var/lib/zaro/vms/desk/config.yaml
}

# refused MESSAGE FLAGS...: vm create web FLAGS fails with MESSAGE and writes nothing.
refused() {
  local msg=$1
  shift
  run "$ZARO" vm create web "$@"
  assert_failure
  assert_output --partial "Error: $msg"
  [[ ! -e /var/lib/zaro/vms/web && ! -e /etc/systemd/system/zaro-vm@web.service ]]
}

@test "vm create refuses bad values before writing anything" {
  refused "invalid kernel profile: kernel-server (valid: server, desktop, rt, minimal, dev, ml)" --kernel kernel-server
  refused "invalid image" --image $'a\nExecStartPre=/bin/sh -c id'
  refused "invalid image" --image 'a b'
  refused "invalid image" --image 'a"b'
  refused "invalid memory limit" --memory '1G;x'
  refused "invalid memory limit" --memory lots
  refused "invalid memory limit" --memory $'1G\nUser=nobody'
  refused "invalid CPU count 0" --cpu 0
  refused 'invalid argument "-2" for "-c, --cpu" flag: must not be negative' --cpu=-2
  refused "invalid environment value" --env $'A=1\nB=2'
}

@test "vm create refuses limits that systemd would drop, and keeps those at the edge" {
  local m
  for m in 0 0% 0.00% 101% 100.5% 50.255% 0.5 18446744073709551615 99999999999999999999 16E 16384P; do
    refused "invalid memory limit" --memory "$m"
  done
  refused "invalid CPU count 214749" --cpu 214749
  refused "invalid CPU count 9223372036854775807" --cpu 9223372036854775807

  "$ZARO" vm create edge --memory 100% --cpu 214748
  "$ZARO" vm create huge --memory 15E
  run systemd-analyze verify /etc/systemd/system/zaro-vm@edge.service /etc/systemd/system/zaro-vm@huge.service
  assert_success
  refute_output
  "$ZARO" vm start edge
  run systemctl show -p MemoryMax -p CPUQuotaPerSecUSec zaro-vm@edge.service
  assert_line --regexp '^MemoryMax=[0-9]+$'
  assert_line "CPUQuotaPerSecUSec=2d 11h 39min 8s"
}

@test "a name longer than systemd can run a unit of is refused before anything is written" {
  # systemd names the unit's private /tmp "systemd-private-<32 hex>-<unit>-<6>":
  # 183 characters is the longest name whose unit still starts.
  local long
  long=$(printf 'v%.0s' {1..184})
  run "$ZARO" vm create "$long"
  assert_failure
  assert_output --partial "invalid VM name"
  assert_output --partial "longer than 183 characters"
  [[ ! -e /var/lib/zaro/vms/$long ]]
  run ls /var/lib/zaro/vms /etc/systemd/system/zaro-vm@*
  refute_output --partial vvvv

  # systemd runs the unit of the longest name: the runtime starts (the
  # stand-in then refuses a host name that long, which is its own affair).
  run "$ZARO" vm create "${long:1}" -m 64M
  assert_success
  "$ZARO" vm start "${long:1}" >/dev/null 2>&1 || true
  run journalctl --no-pager -o cat -u "zaro-vm@${long:1}.service"
  assert_output --partial "zaro-runtime: "
  refute_output --partial "File name too long"
}

@test "every vm command refuses a name that is not one safe component" {
  local name
  for name in "" "." ".." "../x" "a/b" "a b" 'a%i' $'a\nb'; do
    for cmd in create start stop ssh destroy; do
      run "$ZARO" vm "$cmd" "$name"
      assert_failure
      assert_output --partial "invalid VM name"
      refute_output --partial "Creating VM"
    done
    run "$ZARO" vm attach "$name" /etc
    assert_failure
    assert_output --partial "invalid VM name"
    run "$ZARO" vm exec "$name" -- true
    assert_failure
    assert_output --partial "invalid VM name"
  done
  # Nothing above the VMs directory went away.
  [[ -d /var/lib/zaro && -d /etc/systemd/system ]]
}

@test "the VM lifecycle runs against the runtime under systemd" {
  "$ZARO" vm create web -m 64M -c 2
  run "$ZARO" vm start web
  assert_success
  assert_output "Starting VM: web
VM web started."
  run systemctl is-active zaro-runtime.service
  assert_output active

  run "$ZARO" vm list
  assert_success
  assert_output "NAME  STATUS  IMAGE        KERNEL         MEMORY  CPU
web   active  zaro/server  kernel-server  64M     2"

  # The runtime got the unit's arguments and the unit its limits.
  run journalctl --no-pager -o cat -u zaro-vm@web.service
  assert_output --partial "zaro-runtime: running --name=web --image=zaro/server --kernel=kernel-server --memory=64M --cpu=2"
  run systemctl show -p MemoryMax -p CPUQuotaPerSecUSec zaro-vm@web.service
  assert_line "MemoryMax=67108864"
  assert_line "CPUQuotaPerSecUSec=2s"

  # exec enters the guest's namespaces and keeps the command's status.
  run "$ZARO" vm exec web -- sh -c 'echo "inside $(hostname)"; exit 0'
  assert_success
  assert_output "inside web"
  run "$ZARO" vm exec web -- false
  assert_failure

  run "$ZARO" vm stop web
  assert_success
  assert_output "Stopping VM: web
VM web stopped."
  run journalctl --no-pager -o cat -u zaro-vm@web.service
  assert_output --partial "zaro-runtime: stop requested for web"
  run "$ZARO" vm list
  assert_line --index 1 --regexp '^web +stopped +zaro/server'

  run "$ZARO" vm exec web -- true
  assert_failure
  assert_output --partial "VM web is not running"

  run "$ZARO" vm destroy web
  assert_success
  assert_output "Destroying VM: web
VM web destroyed."
  [[ ! -e /var/lib/zaro/vms/web && ! -e /etc/systemd/system/zaro-vm@web.service ]]
}

@test "vm start of an unknown VM reports systemctl's failure" {
  run "$ZARO" vm start ghost
  assert_failure
  assert_output --partial "Error: failed to start VM: exit status"
  assert_output --partial "zaro-vm@ghost.service"
}

@test "vm ssh finds the address in the guest's network namespace or fails" {
  "$ZARO" vm create web
  "$ZARO" vm start web
  # An address of this host is not the guest's.
  ip addr add 198.51.100.1/24 dev lo
  run "$ZARO" vm ssh web
  assert_failure
  assert_output --partial "Error: VM web not running or no IP assigned"

  nsenter --target "$(main_pid web)" -n ip addr add 192.0.2.5/24 dev lo
  mkdir -p /run/vmtest/bin
  printf '#!/bin/sh\necho "ssh $*"\n' >/run/vmtest/bin/ssh
  chmod +x /run/vmtest/bin/ssh
  PATH=/run/vmtest/bin:$PATH run "$ZARO" vm ssh web
  assert_success
  assert_output "ssh root@192.0.2.5"
}

@test "a machine of the VM's name that another unit runs is not taken for the VM" {
  "$ZARO" vm create web
  "$ZARO" vm start web
  nsenter --target "$(main_pid web)" -n ip addr add 192.0.2.5/24 dev lo

  # An impostor registers the machine "web" with an address of its own.
  make_busybox_rootfs /var/lib/machines/impostor
  systemd-run --unit=impostor -p Delegate=yes -p KillMode=mixed -- \
    systemd-nspawn --quiet --keep-unit --register=yes --machine=web --private-network \
      --directory=/var/lib/machines/impostor --as-pid2 \
      -- /bin/sh -c 'ip addr add 203.0.113.9/24 dev lo && exec sleep infinity'
  wait_for_unit_active impostor.service
  wait_until 100 machinectl show web
  leader=$(machinectl show web -p Leader --value)
  wait_until 100 bash -c "nsenter -t $leader -n ip -4 -o addr show scope global | grep -q 203.0.113.9"

  mkdir -p /run/vmtest/bin
  printf '#!/bin/sh\necho "ssh $*"\n' >/run/vmtest/bin/ssh
  chmod +x /run/vmtest/bin/ssh
  PATH=/run/vmtest/bin:$PATH run "$ZARO" vm ssh web
  machinectl terminate web
  wait_until 100 bash -c '! machinectl show web'
  assert_success
  assert_output "ssh root@192.0.2.5"
}

@test "a runtime that shares the host's namespaces is never entered" {
  "$ZARO" vm create web
  mkdir -p /etc/systemd/system/zaro-vm@web.service.d
  printf '[Service]\nEnvironment=ZARO_RUNTIME_HOST_NAMESPACES=1\n' \
    >/etc/systemd/system/zaro-vm@web.service.d/host.conf
  systemctl daemon-reload
  "$ZARO" vm start web
  ip addr add 198.51.100.1/24 dev lo

  run "$ZARO" vm exec web -- hostname
  assert_failure
  assert_output --partial "Error: VM web: its main process $(main_pid web) shares this host's mount, network or PID namespace"
  refute_output --partial zaro-sandbox

  # The host's address is not taken for the guest's.
  mkdir -p /run/vmtest/bin
  printf '#!/bin/sh\necho "ssh $*"\n' >/run/vmtest/bin/ssh
  chmod +x /run/vmtest/bin/ssh
  PATH=/run/vmtest/bin:$PATH run "$ZARO" vm ssh web
  assert_failure
  assert_output --partial "Error: VM web not running or no IP assigned"
}

@test "vm list shows a missing directory, an empty one and a VM without config" {
  run "$ZARO" vm list
  assert_success
  assert_output "NAME  STATUS  IMAGE  KERNEL  MEMORY  CPU
(no VMs)"
  mkdir -p /var/lib/zaro/vms
  run "$ZARO" vm list
  assert_output "NAME  STATUS  IMAGE  KERNEL  MEMORY  CPU"
  mkdir /var/lib/zaro/vms/bare
  touch /var/lib/zaro/vms/not-a-dir
  run "$ZARO" vm list
  assert_output "NAME  STATUS   IMAGE        KERNEL         MEMORY  CPU
bare  stopped  zaro/server  kernel-server  256M    1"
}

@test "vm attach links an absolute path once" {
  run "$ZARO" vm attach web /etc
  assert_success
  assert_output "Attaching /etc to VM web
Attached /etc to web"
  [[ $(readlink /var/lib/zaro/vms/web/mounts/etc) == /etc ]]
  run "$ZARO" vm attach web /etc
  assert_failure
  assert_output --partial "Error: failed to attach: symlink /etc /var/lib/zaro/vms/web/mounts/etc: file exists"

  mkdir -p /run/vmtest/data
  cd /run/vmtest
  run "$ZARO" vm attach web ./data
  assert_success
  [[ $(readlink /var/lib/zaro/vms/web/mounts/data) == /run/vmtest/data ]]

  run "$ZARO" vm attach web /no/such/path
  assert_failure
  assert_output --partial "Error: path does not exist: /no/such/path"
}

@test "vm create, desktop create and vm attach never write through a link at the VM's directory or its mounts" {
  mkdir -p /run/vmlink/target /var/lib/zaro/vms
  # Each case: the link planted, then the command that must not write through it.
  local c
  for c in "vm create x" "desktop create x" "vm attach x /srv" "mounts vm attach y /srv"; do
    rm -rf /run/vmlink/target/* /var/lib/zaro/vms/x /var/lib/zaro/vms/y
    if [[ $c == mounts* ]]; then
      "$ZARO" vm create y >/dev/null
      ln -s /run/vmlink/target /var/lib/zaro/vms/y/mounts
      c=${c#mounts }
    else
      ln -s /run/vmlink/target /var/lib/zaro/vms/x
    fi
    run "$ZARO" $c
    assert_failure
    assert_output --partial "is not a directory"
    run ls -A /run/vmlink/target
    assert_output ""
  done
  # Destroy takes the link, never what it points to.
  touch /run/vmlink/target/keep
  rm -rf /var/lib/zaro/vms/y
  run "$ZARO" vm destroy x
  assert_success
  [[ -e /run/vmlink/target/keep && ! -e /var/lib/zaro/vms/x ]]
}

@test "vm list and desktop list show one row per VM whatever its stored values hold" {
  "$ZARO" vm create nl --strand-profile $'office\nfake\t\tactive\tevil/image\tgaming'
  printf 'name: nl\nimage: "a\\nghost\\tactive"\nkernel: "kernel-server\\tx"\nmemory: 256M\ncpu: 1\ntype: desktop\nstrand_profile: "office\\nfake"\n' \
    >/var/lib/zaro/vms/nl/config.yaml
  "$ZARO" vm create plain >/dev/null
  run "$ZARO" --no-color desktop list
  assert_success
  assert_equal "${#lines[@]}" 2
  assert_line --index 1 "$(printf 'nl\t\tstopped\t\ta\\nghost\\tactive\toffice\\nfake')"
  run "$ZARO" --no-color vm list
  assert_success
  assert_equal "${#lines[@]}" 3
  assert_line --index 1 --regexp '^nl +stopped +a\\nghost\\tactive +kernel-server\\tx +256M +1$'
}

@test "vm destroy of an unknown name succeeds and touches nothing else" {
  "$ZARO" vm create keep
  run "$ZARO" vm destroy ghost
  assert_success
  assert_output "Destroying VM: ghost
VM ghost destroyed."
  [[ -f /var/lib/zaro/vms/keep/config.yaml ]]
}

@test "vm destroy never empties a host directory bound beneath the VM, and keeps the unit to destroy again" {
  mkdir -p /run/hostdata && echo precious >/run/hostdata/db
  local at
  for at in mounts/data rootfs/mnt/data; do
    "$ZARO" vm create web >/dev/null
    mkdir -p "/var/lib/zaro/vms/web/$at"
    mount --bind /run/hostdata "/var/lib/zaro/vms/web/$at"
    run "$ZARO" vm destroy web
    assert_failure
    assert_output --partial "Error: failed to remove VM directory: mounts are inside the tree (/var/lib/zaro/vms/web/$at) — unmount them first"
    [ "$(cat /run/hostdata/db)" = precious ]
    [[ -f /var/lib/zaro/vms/web/config.yaml && -f /etc/systemd/system/zaro-vm@web.service ]]
    umount "/var/lib/zaro/vms/web/$at"
    run "$ZARO" vm destroy web
    assert_success
    [[ ! -e /var/lib/zaro/vms/web && ! -e /etc/systemd/system/zaro-vm@web.service ]]
  done
  [ "$(cat /run/hostdata/db)" = precious ]
}

@test "an environment file that cannot be written fails vm create" {
  # Under a 1 KiB file-size limit the unit still fits; the environment does not.
  local long
  long=$(printf 'x%.0s' {1..1500})
  run bash -c 'trap "" XFSZ; ulimit -f 1; exec "$0" vm create envy --env "A=$1"' "$ZARO" "$long"
  assert_failure
  assert_output --partial "Error: failed to write VM environment file: "
  [[ ! -e /var/lib/zaro/vms/envy/environment ]]
}
