# sandbox: systemd
load helpers

# The sandbox has a network namespace of its own: net.* keys are written for
# real; vm.*, kernel.*, fs.* and a few net.core keys are global and refused.
# Success paths of those use a recording sysctl first on the PATH, and the
# /sys trees the commands write are tmpfs stand-ins mounted over /sys.

setup_file() {
  ip link add zv0 type veth peer name zv1
  ip link set zv0 up
  ip link set zv1 up
  busybox_machine bb
  systemctl start systemd-nspawn@bb.service
  wait_for_unit_active systemd-nspawn@bb.service
  wait_until 100 machinectl show bb
}

# A sysctl that records its writes and answers them as the real one would.
fake_sysctl() {
  cat >/usr/local/bin/sysctl <<'EOF'
#!/bin/sh
echo "$*" >>/run/sysctl.log
if [ "$1" = -w ]; then echo "$2" | sed 's/=/ = /'; exit 0; fi
exec /usr/sbin/sysctl "$@"
EOF
  chmod 755 /usr/local/bin/sysctl
  : >/run/sysctl.log
}

teardown() {
  rm -f /usr/local/bin/sysctl
}

@test "profile list and show; an unknown profile names the five in order" {
  run zaro --no-color tune profile list
  assert_success
  assert_line --index 0 'Available tuning profiles:'
  assert_line --index 1 '  web-server             Optimized for high-concurrency web serving'
  assert_line --index 5 '  balanced               Balanced performance and resource usage'

  run zaro --no-color tune profile show balanced
  assert_success
  assert_output "Profile: balanced
Description: Balanced performance and resource usage

Sysctl settings:
  vm.swappiness                                 = 60
  net.core.somaxconn                            = 4096"

  run zaro tune profile show Database
  assert_failure
  assert_line --index 0 'Error: unknown profile: Database (available: web-server, database, compute, latency-sensitive, balanced)'
}

@test "profile apply sets what the kernel takes, counts every refusal, and still succeeds" {
  run zaro --no-color tune profile apply web-server
  assert_success
  assert_line "  ✓  net.core.somaxconn                            = 65535"
  assert_line "  ✓  net.ipv4.tcp_tw_reuse                         = 1"
  assert_line --partial "  ✗  vm.swappiness                                 = 10  (sysctl: permission denied"
  # procps exits 0 when the kernel answers EINVAL: still a failure.
  assert_line --partial "  ✗  net.core.rmem_max                             = 16777216  (sysctl: setting key"
  assert_line "Profile web-server applied: 3 settings applied, 3 failed."
  [ "$(sysctl -n net.core.somaxconn)" = 65535 ]
  [ "$(sysctl -n net.ipv4.tcp_max_syn_backlog)" = 65535 ]
}

@test "profile apply --workload sets the profile's cgroup properties on the machine's unit" {
  run zaro --no-color tune profile apply database --workload bb
  assert_success
  assert_line "Applying cgroup limits to workload: bb"
  assert_line "  ✓  MemoryMax=90% on systemd-nspawn@bb.service"
  assert_line "  ✓  IOWeight=500 on systemd-nspawn@bb.service"
  [ "$(systemctl show -p IOWeight --value systemd-nspawn@bb.service)" = 500 ]
  [ "$(systemctl show -p MemoryMax --value systemd-nspawn@bb.service)" != infinity ]

  run zaro --no-color tune profile apply latency-sensitive --workload systemd-nspawn@bb.service
  assert_success
  assert_line "  ✓  CPUWeight=800 on systemd-nspawn@bb.service"
  [ "$(systemctl show -p CPUWeight --value systemd-nspawn@bb.service)" = 800 ]

  run zaro --no-color tune profile apply balanced --workload bb
  assert_success
  assert_line "Applying cgroup limits to workload: bb"
  refute_output --partial " on systemd-nspawn@bb.service"
}

@test "a workload name that would reach systemctl or machinectl as an option changes nothing" {
  sysctl -w net.core.somaxconn=1111 >/dev/null
  for name in -H --all ../x 'a b.service' -x.service; do
    run zaro tune profile apply balanced --workload="$name"
    assert_failure
    refute_output --partial 'Applying profile'
    run zaro tune memory limit -- "$name" --max 1G
    assert_failure
    refute_output --partial 'Setting memory limit'
  done
  [ "$(sysctl -n net.core.somaxconn)" = 1111 ]
}

@test "memory limit and io limit reach the unit through set-property" {
  run zaro --no-color tune memory limit bb --max 256M
  assert_success
  assert_output "Setting memory limit for bb (systemd-nspawn@bb.service): MemoryMax=256M
  ✓  MemoryMax=256M applied to systemd-nspawn@bb.service"
  [ "$(systemctl show -p MemoryMax --value systemd-nspawn@bb.service)" = 268435456 ]

  run zaro tune memory limit bb
  assert_failure
  assert_line --index 0 'Error: --max is required (e.g., --max 2G)'

  run zaro --no-color tune io limit bb --read-bps 100M
  assert_success
  assert_line --index 0 'Setting I/O limits for bb (systemd-nspawn@bb.service)'
  # One property only; the root file system's device may be unknown here.
  assert_equal "${#lines[@]}" 2
  assert_line --index 1 --regexp '^  (✓  IOReadBandwidthMax=100M|✗  IOReadBandwidthMax: .*)$'

  run zaro tune io limit bb
  assert_failure
  assert_line --index 0 'Error: at least one of --read-bps or --write-bps is required'
}

@test "sysctl list, get and set --persist" {
  run zaro tune sysctl list --filter somaxconn
  assert_success
  assert_output --regexp '^net\.core\.somaxconn = [0-9]+$'
  run zaro tune sysctl ls --filter no-such-key-anywhere
  assert_success
  assert_output ''

  run zaro tune sysctl get net.ipv4.tcp_fastopen
  assert_success
  assert_output --regexp '^net\.ipv4\.tcp_fastopen = [0-9]+$'
  run zaro tune sysctl get
  assert_failure
  assert_line --index 0 'Error: accepts 1 arg(s), received 0'
  run zaro tune sysctl set net.ipv4.tcp_fastopen
  assert_line --index 0 'Error: accepts 2 arg(s), received 1'

  rm -f /etc/sysctl.d/99-zaro.conf
  for _ in 1 2; do
    run zaro tune sysctl set net.ipv4.tcp_fastopen 3 --persist
    assert_success
    assert_output "net.ipv4.tcp_fastopen = 3
Persisted to /etc/sysctl.d/99-zaro.conf"
  done
  [ "$(cat /etc/sysctl.d/99-zaro.conf)" = "net.ipv4.tcp_fastopen = 3
net.ipv4.tcp_fastopen = 3" ]
  [ "$(sysctl -n net.ipv4.tcp_fastopen)" = 3 ]

  run zaro tune sysctl set net.ipv4.tcp_rmem "4096	87380	6291456" --persist
  assert_success
  [ "$(sysctl -n net.ipv4.tcp_rmem)" = "4096	87380	6291456" ]
}

@test "sysctl refusals: the kernel's, and names or values that are not one setting" {
  rm -f /etc/sysctl.d/99-zaro.conf
  run zaro tune sysctl set vm.swappiness 10 --persist
  assert_failure
  assert_line --index 0 --partial 'Error: failed to set sysctl: sysctl: permission denied on key "vm.swappiness"'
  [ ! -e /etc/sysctl.d/99-zaro.conf ]

  fake_sysctl
  # A newline would put a second setting, read at boot, into the file.
  run zaro tune sysctl set net.ipv4.tcp_fastopen $'1\nkernel.core_pattern=|/tmp/x' --persist
  assert_failure
  assert_line --index 0 --partial 'holds a control character'
  for key in -a --load=/tmp/x 'net..core' 'net.core.x=1' '../../etc/passwd'; do
    run zaro tune sysctl set --persist -- "$key" 1
    assert_failure
    assert_line --index 0 --partial 'Error: invalid kernel parameter'
    run zaro tune sysctl get -- "$key"
    assert_failure
  done
  [ ! -s /run/sysctl.log ]
  [ ! -e /etc/sysctl.d/99-zaro.conf ]
}

@test "sysctl set --persist without /etc/sysctl.d sets the value, warns and succeeds" {
  umount /etc/sysctl.d
  rm -rf /etc/sysctl.d
  run zaro tune sysctl set net.ipv4.tcp_fastopen 1 --persist
  mkdir /etc/sysctl.d
  assert_success
  assert_line 'net.ipv4.tcp_fastopen = 1'
  assert_line 'Warning: could not persist to /etc/sysctl.d/99-zaro.conf: open /etc/sysctl.d/99-zaro.conf: no such file or directory'
}

@test "tune show, memory show and net show" {
  run zaro --no-color tune show
  assert_success
  assert_line 'CPU Governor:    unavailable (no cpufreq)'
  assert_line --regexp '^Swappiness:      [0-9]+$'
  assert_line --regexp '^Somaxconn:       [0-9]+$'

  run zaro --no-color tune memory show
  assert_success
  assert_line --regexp '^  Total Memory:             [0-9]+ kB$'
  assert_line --regexp '^  Dirty Ratio:              [0-9]+%$'
  assert_line --regexp '^    Page Size:              [0-9]+ kB$'

  run zaro --no-color tune net show
  assert_success
  assert_line --regexp '^    TCP receive buffer \(min/default/max\):    4096	'
  assert_line '  Offloading Status:'
  assert_line --regexp '^    zv0:            tcp-segmentation-offload             (on|off)'
  assert_line --regexp '^    zv0:            generic-receive-offload              (on|off)'
  refute_line --partial 'zv1:'
}

@test "sysctl values holding terminal controls print escaped in sysctl list, tune show and memory show" {
  cat >/usr/local/bin/sysctl <<'SH'
#!/bin/sh
if [ "$1" = -a ]; then printf 'kernel.zaro = 1\033]0;owned\007\nvm.other = 2\n'; exit 0; fi
printf '60\033[2J\n'
SH
  chmod 755 /usr/local/bin/sysctl
  run zaro --no-color tune sysctl list --filter zaro
  assert_success
  assert_output 'kernel.zaro = 1\x1b]0;owned\x07'
  run zaro tune show
  assert_success
  assert_line 'Swappiness:      60\x1b[2J'
  run zaro --no-color tune memory show
  assert_success
  assert_line "  $(printf '%-25s' 'Swappiness:') 60\\x1b[2J"
  refute_output --partial $'\e[2J'
}

@test "tune show with a sysctl that never answers: one line says so, and the command ends" {
  printf '#!/bin/sh\necho "$*" >>/run/sysctl.log\nexec sleep infinity\n' >/usr/local/bin/sysctl
  chmod 755 /usr/local/bin/sysctl
  : >/run/sysctl.log
  run timeout 60 zaro --no-color tune show
  assert_success
  # The command's one deadline (5 s from its start) ends the run: what is
  # left of it when sysctl starts, a little under 5 s on a loaded machine.
  assert_line --regexp '^sysctl not answering \(timed out after (4\.[0-9]+|5)s\)$'
  refute_line --partial 'Swappiness:'
  # The rows after the first are not asked for: each would wait as long.
  [ "$(cat /run/sysctl.log)" = '-n vm.swappiness' ]
}

@test "sysctl list into a pipe closed early ends quietly, as other tools do" {
  # More than a pipe holds, so the listing meets the closed pipe.
  printf '#!/bin/sh\nseq 1 200000 | sed "s/^/kernel.x/; s/$/ = 1/"\n' >/usr/local/bin/sysctl
  chmod 755 /usr/local/bin/sysctl
  run bash -c 'zaro tune sysctl list | head -3; echo "status ${PIPESTATUS[0]}"'
  assert_output 'kernel.x1 = 1
kernel.x2 = 1
kernel.x3 = 1
status 141'
}

@test "net buffers: a refusal is a cross, a write that takes is a check mark" {
  run zaro --no-color tune net buffers --rmem-max 16777216
  assert_success
  assert_output --partial '  ✗  net.core.rmem_max: sysctl: setting key "net.core.rmem_max"'
  fake_sysctl
  run zaro --no-color tune net buffers --rmem-max 16777216 --wmem-max 8388608
  assert_success
  assert_output "  ✓  net.core.rmem_max=16777216
  ✓  net.core.wmem_max=8388608"
  [ "$(cat /run/sysctl.log)" = "-w net.core.rmem_max=16777216
-w net.core.wmem_max=8388608" ]
  run zaro tune net buffers
  assert_failure
  assert_line --index 0 'Error: at least one of --rmem-max or --wmem-max is required'
}

@test "hugepages: the default size through vm.nr_hugepages, other sizes through their own count" {
  run zaro tune memory hugepages --enable
  assert_failure
  assert_line --index 0 'Error: --count is required when --enable is set'
  run zaro tune memory hugepages --enable --count 4
  assert_failure
  assert_line --index 1 --partial 'Error: failed to set hugepages: sysctl: permission denied'

  mount -t tmpfs tmpfs /sys/kernel/mm/hugepages
  mkdir /sys/kernel/mm/hugepages/hugepages-2048kB /sys/kernel/mm/hugepages/hugepages-1048576kB
  echo 0 >/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages
  echo 0 >/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages
  fake_sysctl
  run zaro --no-color tune memory hugepages --enable --count 8
  assert_success
  assert_output "Configuring hugepages: size=2M count=8
  ✓  vm.nr_hugepages=8
Hugepages configured: 8 × 2M"
  [ "$(cat /run/sysctl.log)" = "-w vm.nr_hugepages=8" ]

  : >/run/sysctl.log
  run zaro --no-color tune memory hugepages --enable --count 4 --size 1G
  assert_success
  assert_line '  ✓  /sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages=4'
  assert_line 'Hugepages configured: 4 × 1G'
  [ "$(cat /sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages)" = 4 ]
  [ ! -s /run/sysctl.log ]

  run zaro tune memory hugepages --enable --count 4 --size 16M
  assert_failure
  assert_line --index 1 --partial 'the kernel offers no 16M pages'
  run zaro tune memory hugepages --enable --count 4 --size lots
  assert_failure
  umount /sys/kernel/mm/hugepages

  run zaro tune memory hugepages
  assert_success
  assert_output --regexp '^Current hugepages count: [0-9]+$'
}

@test "cpu governor: fails without cpufreq, writes only cpu<N> scaling_governor files" {
  run zaro tune cpu governor
  assert_failure
  assert_line --index 0 --partial 'Error: could not read CPU governor: open /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor: no such file or directory (cpufreq may not be available)'
  run zaro tune cpu governor performance
  assert_failure
  assert_line --index 0 'Error: failed to set governor on any CPU (cpufreq may not be available)'

  mount -t tmpfs tmpfs /sys/devices/system/cpu
  cpu=/sys/devices/system/cpu
  mkdir -p $cpu/cpu0/cpufreq $cpu/cpu1/cpufreq $cpu/cpufreq $cpu/cpu2
  for f in $cpu/cpu0/cpufreq/scaling_governor $cpu/cpu1/cpufreq/scaling_governor $cpu/cpufreq/scaling_governor; do
    echo powersave >"$f"
  done
  echo 'performance powersave' >$cpu/cpu0/cpufreq/scaling_available_governors
  run zaro tune cpu governor performance
  assert_success
  assert_output "CPU governor set to 'performance' on 2 CPUs."
  [ "$(cat $cpu/cpufreq/scaling_governor)" = powersave ]
  [ ! -e $cpu/cpu2/cpufreq ]
  run zaro tune cpu governor
  assert_success
  assert_output "Current CPU governor: performance
Available governors: performance powersave"
  run zaro --no-color tune show
  assert_line 'CPU Governor:    performance'
  umount /sys/devices/system/cpu
}

@test "io show and io scheduler write only /sys/block/<device>/queue/scheduler" {
  mount -t tmpfs tmpfs /sys/block
  mkdir -p /sys/block/sda/queue /sys/block/vdb/queue /sys/block/loop0
  echo '[mq-deadline] bfq none' >/sys/block/sda/queue/scheduler
  echo 'none' >/sys/block/vdb/queue/scheduler
  run zaro --no-color tune io show
  assert_success
  assert_output "=== I/O Schedulers ===

DEVICE  SCHEDULER    AVAILABLE
sda     mq-deadline  mq-deadline, bfq, none
vdb     none         none"

  run zaro --no-color tune io scheduler sda --scheduler bfq
  assert_success
  assert_output '  ✓  I/O scheduler for sda set to bfq'
  [ "$(cat /sys/block/sda/queue/scheduler)" = bfq ]

  for dev in .. ../block/sda sda/queue/.. 'sda/../../../etc'; do
    run zaro tune io scheduler "$dev" --scheduler bfq
    assert_failure
    assert_line --index 0 --partial 'invalid device name'
  done
  run zaro tune io scheduler loop0 --scheduler bfq
  assert_failure
  assert_line --index 0 'Error: device loop0 not found or has no scheduler support'
  run zaro tune io scheduler sda
  assert_failure
  assert_line --index 0 'Error: --scheduler is required (e.g., --scheduler mq-deadline)'
  umount /sys/block

  run zaro --no-color tune io show
  assert_success
}
