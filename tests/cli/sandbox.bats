# sandbox: systemd
# The sandbox itself: a real systemd with journal, machined and containers.
load helpers

@test "the sandbox is a private host with the program installed" {
  run hostname
  assert_output zaro-sandbox
  run systemctl is-system-running
  assert_output --regexp '^(running|degraded)$'
  [ -x /usr/local/bin/zaro ]
  [ "$(command -v zaro)" = /usr/local/bin/zaro ]
  # The program's directories exist and start empty.
  for d in /etc/zaro /var/lib/zaro /var/log/zaro /etc/systemd/nspawn; do
    run ls -A "$d"
    assert_success
    assert_output ''
  done
  # Only loopback, and it is up.
  run ip -o link show
  assert_line --partial 'lo:'
  assert_equal "${#lines[@]}" 1
  run ip -o link show lo up
  refute_output ''
}

@test "/dev is the sandbox's own, with the devices tests use and no host disk" {
  for d in null zero full random urandom tty fuse net/tun loop-control; do
    [ -c "/dev/$d" ] || fail "/dev/$d is not a character device"
  done
  # A new devpts instance: a pty opened here shows up here.
  exec {pty}<>/dev/ptmx
  run ls /dev/pts
  assert_line --regexp '^[0-9]+$'
  exec {pty}>&-
  # Loop devices work on a file of the sandbox.
  truncate -s 1M /run/loop.img
  dev=$(losetup -f --show /run/loop.img)
  [ -b "$dev" ]
  losetup -d "$dev"
  run find /dev -type b ! -name 'loop*'
  assert_output ''
  # journald's /dev/log and systemd's /dev/initctl land here.
  [ -L /dev/log ] && [ -L /dev/initctl ]
}

@test "a unit written to /etc/systemd/system starts and logs to the journal" {
  cat >/etc/systemd/system/zaro-hello.service <<'UNIT'
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/echo hello from the sandbox
UNIT
  systemctl daemon-reload
  systemctl start zaro-hello.service
  wait_for_unit_active zaro-hello.service
  run journalctl -u zaro-hello.service -o cat --no-pager
  assert_line 'hello from the sandbox'
}

@test "a BusyBox container runs under nspawn on a bridge and machined lists it" {
  make_busybox_rootfs /var/lib/machines/bb
  ip link add zarobr0 type bridge
  ip addr add 10.231.0.1/24 dev zarobr0
  ip link set zarobr0 up

  systemd-run --unit=zaro-bb -p Delegate=yes -p KillMode=mixed -- \
    systemd-nspawn --quiet --keep-unit --register=yes --machine=bb \
      --directory=/var/lib/machines/bb --network-bridge=zarobr0 --as-pid2 \
      -- /bin/sleep infinity
  wait_for_unit_active zaro-bb.service
  wait_until 100 machinectl show bb

  run machinectl list --no-legend
  assert_success
  assert_line --regexp '^bb +container +systemd-nspawn'
  # The host side of the veth pair hangs on the bridge.
  run ip -o link show master zarobr0
  assert_output --partial 'vb-bb'
  # --as-pid2: nspawn's stub init is PID 1 of the container, below it the command.
  leader=$(machinectl show bb -p Leader --value)
  # machined may list the machine before nspawn's inner child has become the
  # stub init (it carries nspawn's command line until then).
  wait_until 100 bash -c "nsenter -t $leader -a -- /bin/ps -o args | grep -qx '(sd-stubinit)'"
  run nsenter -t "$leader" -a -- /bin/ps -o pid,args
  assert_line --regexp '^ +1 +\(sd-stubinit\)$'
  assert_line --regexp '^ +[0-9]+ +/bin/sleep infinity$'

  machinectl terminate bb
  wait_until 100 bash -c '! machinectl show bb'
}
