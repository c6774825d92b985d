# sandbox: systemd
# The one-word shortcuts against the real actions they reach: a BusyBox
# container, a VM on the runtime stand-in, a service unit, a bridge network.
load helpers
bats_require_minimum_version 1.5.0

setup_file() {
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  # Test users for the access check, in private copies of the user database.
  if ! grep -q '^alice:' /etc/passwd; then
    mkdir -p /run/shortcut-users
    cp /etc/passwd /etc/group /run/shortcut-users/
    echo 'alice:x:2001:2001::/nonexistent:/usr/sbin/nologin' >>/run/shortcut-users/passwd
    echo 'alice:x:2001:' >>/run/shortcut-users/group
    mount --bind /run/shortcut-users/passwd /etc/passwd
    mount --bind /run/shortcut-users/group /etc/group
  fi
}

teardown() {
  local n d
  for n in busybox web; do
    systemctl stop "zaro-container@$n.service" 2>/dev/null || true
    systemctl reset-failed "zaro-container@$n.service" 2>/dev/null || true
    rm -rf "/var/lib/zaro/containers/$n" "/etc/systemd/system/zaro-container@$n.service" "/etc/systemd/nspawn/$n.nspawn"
  done
  for d in /var/lib/zaro/vms/*/; do
    [[ -d $d ]] || continue
    "$ZARO" vm destroy "$(basename "$d")" >/dev/null 2>&1 || true
  done
  rm -rf /var/lib/zaro/vms /etc/zaro/rbac
  systemctl daemon-reload
}

@test "run starts a BusyBox container; get, describe, exec and delete reach the real actions" {
  run --separate-stderr zaro run busybox
  assert_success
  assert_line --index 0 "Starting container busybox from image busybox"
  assert_line "Creating container: busybox"
  wait_for_unit_active zaro-container@busybox.service
  wait_until 100 machinectl show busybox --property=Leader

  # The same output as the commands they stand for.
  diff <(zaro get containers --no-color) <(zaro container list --no-color)
  diff <(zaro get CON -o json) <(zaro container list -o json)
  zaro get containers --no-color | grep -Eq '^busybox +running '
  diff <(zaro describe container busybox --no-color) <(zaro container inspect busybox --no-color)

  run zaro exec busybox -- cat /etc/hostname
  assert_success
  assert_output "$(printf 'Executing in container busybox: cat /etc/hostname\nbusybox')"
  # Words before "--" are ignored; a failing command fails exec.
  run zaro exec busybox ignored -- sh -c 'exit 3'
  assert_failure
  assert_line --index 0 "Executing in container busybox: sh -c exit 3"
  run zaro exec -h
  assert_success
  assert_line "  zaro exec <container-name> [-- <command>] [flags]"
  run zaro exec 'bad/name' -- true
  assert_failure 1
  assert_line --index 0 --partial "Error: invalid container name"

  # delete never forces: the running container stays.
  run zaro delete container busybox
  assert_failure 1
  assert_line --index 0 --partial "is running — stop it first or use --force"
  machinectl show busybox --property=Leader >/dev/null
  zaro container stop busybox >/dev/null
  run zaro delete Containers busybox
  assert_success
  [[ ! -e /var/lib/zaro/containers/busybox ]]
}

@test "exec enters the container itself: the leader's namespaces, a clean start, the command's status; no other program" {
  zaro run busybox >/dev/null
  wait_for_unit_active zaro-container@busybox.service
  wait_until 100 machinectl show busybox --property=Leader
  local leader n trace=$BATS_TEST_TMPDIR/trace
  leader=$(machinectl show busybox -p Leader --value)

  strace -f -qq -e trace=execve -o "$trace" zaro exec busybox -- true >/dev/null
  run sh -c "grep -o 'execve(\"[^\"]*\"' '$trace'"
  assert_output $'execve("/usr/local/bin/zaro"\nexecve("/bin/true"'

  # The mount, UTS, IPC, network and PID namespaces of the leader, the
  # caller's cgroup namespace, the container's root as working directory.
  run --separate-stderr zaro exec busybox -- sh -c 'for n in mnt uts ipc net pid cgroup; do readlink /proc/self/ns/$n; done; pwd'
  assert_success
  local want=("Executing in container busybox: sh -c for n in mnt uts ipc net pid cgroup; do readlink /proc/self/ns/\$n; done; pwd")
  for n in mnt uts ipc net pid; do want+=("$(readlink "/proc/$leader/ns/$n")"); done
  want+=("$(readlink /proc/self/ns/cgroup)" /)
  assert_output "$(printf '%s\n' "${want[@]}")"

  # What the caller ignored, blocked or left open does not reach the command.
  run bash -c 'trap "" INT QUIT; exec 7</dev/null; cd /tmp; zaro exec busybox -- sh -c "grep -E \"^Sig(Blk|Ign)\" /proc/self/status; ls /proc/self/fd"'
  assert_success
  assert_line "SigBlk:	0000000000000000"
  assert_line "SigIgn:	0000000000000000"
  refute_line 7
  # Also the real-time signals the C library keeps for itself, which only the
  # system call can set (a caller may still have ignored them).
  run python3 -c '
import ctypes, os, struct
libc = ctypes.CDLL(None, use_errno=True)
ignore = ctypes.create_string_buffer(struct.pack("QQQQ", 1, 0, 0, 0))
for sig in (32, 33):
    assert libc.syscall(13, sig, ignore, None, 8) == 0  # rt_sigaction on x86_64
os.execvp("zaro", ["zaro", "exec", "busybox", "--", "grep", "^SigIgn", "/proc/self/status"])'
  assert_success
  assert_line "SigIgn:	0000000000000000"

  run --separate-stderr zaro exec busybox -- sh -c 'exit 3'
  assert_failure 1
  [[ $stderr == *"Error: exit status 3"* ]]
  run --separate-stderr zaro exec busybox -- nosuch
  assert_failure 1
  [[ $stderr == *"failed to execute nosuch: No such file or directory"* ]]
  [[ $stderr == *"Error: exit status 127"* ]]
  # A script without its interpreter's line runs through the shell with all
  # its arguments, however many (the search copies them on the child's stack).
  printf 'echo "args $#"\n' >/var/lib/zaro/containers/busybox/root/count
  chmod 755 /var/lib/zaro/containers/busybox/root/count
  run zaro exec busybox -- /root/count $(seq 100000)
  assert_success
  assert_line "args 100000"
  # The command is looked for along PATH's absolute entries only: an empty or
  # relative one names the container's root, where its guest may plant a
  # program of the name.
  local tree=/var/lib/zaro/containers/busybox path
  mkdir -p "$tree/opt/bin"
  printf '#!/bin/sh\necho planted\n' >"$tree/zz-tool"
  printf '#!/bin/sh\necho from /opt/bin\n' >"$tree/opt/bin/zz-tool"
  chmod 755 "$tree/zz-tool" "$tree/opt/bin/zz-tool"
  for path in ".:/opt/bin:$PATH" ":/opt/bin:$PATH" "opt/..:/opt/bin:$PATH"; do
    run env PATH="$path" zaro exec busybox -- zz-tool
    assert_success
    assert_output "$(printf 'Executing in container busybox: zz-tool\nfrom /opt/bin')"
  done

  zaro container stop busybox >/dev/null
  run zaro exec busybox -- true
  assert_failure 1
  assert_output --partial 'container "busybox" is not running'
}

@test "exec shows the command's words escaped: a line break or a style in them never reaches the terminal" {
  run --separate-stderr zaro exec nosuch -- $'ls\nx' $'\e[31mred'
  assert_failure 1
  assert_output 'Executing in container nosuch: ls\nx \x1b[31mred'
}

@test "run passes ports and the command as environment entries, which the backend says it does not apply" {
  run --separate-stderr zaro run -d --name web -p 8080:80 -e A=1,TOKEN=s3cret --cpus 50 busybox -- httpd -f
  assert_success
  assert_line --index 0 "Starting container web from image busybox (detached)"
  [[ $stderr == *"--cpu is not applied"* ]]
  # Each said plainly; the environment's values (secrets, maybe) never shown.
  local want
  for want in \
    'Warning: the systemd backend does not run the command (httpd -f); the container runs sleep infinity' \
    'Warning: the systemd backend does not publish ports (8080:80); nothing is forwarded to the container' \
    'Warning: the systemd backend does not apply environment entries (A, TOKEN); the container does not get them'; do
    grep -qxF -- "$want" <<<"$stderr" || fail "missing: $want"$'\n'"$stderr"
  done
  [[ $stderr != *s3cret* ]]
  wait_for_unit_active zaro-container@web.service
  run zaro run --name 'web;x' busybox
  assert_failure 1
  assert_line --index 1 --partial "Error: invalid container name"
}

@test "VM rows: get lists, describe only hints, delete destroys, ssh needs an address" {
  zaro vm create test >/dev/null
  diff <(zaro get vms --no-color) <(zaro vm list --no-color)
  diff <(zaro get VMS --no-color) <(zaro vm list --no-color)

  run zaro describe vm test
  assert_success
  assert_output "Shortcut not yet wired — use: zaro vm ssh test (no inspect command yet)"
  [[ -d /var/lib/zaro/vms/test ]]

  zaro vm start test >/dev/null
  run zaro ssh test
  assert_failure 1
  assert_line --index 0 "Error: VM test not running or no IP assigned"

  run zaro delete vm test
  assert_success
  assert_line "VM test destroyed."
  [[ ! -e /var/lib/zaro/vms/test ]]
  [[ ! -e /etc/systemd/system/zaro-vm@test.service ]]
}

@test "service and network rows reach service and net" {
  printf '[Service]\nExecStart=/bin/sleep 1000\n' >/etc/systemd/system/shortcut1.service
  systemctl daemon-reload
  systemctl start shortcut1.service
  diff <(zaro get svc) <(zaro service list)
  zaro get services | grep -q shortcut1.service
  diff <(zaro describe service shortcut1) <(zaro service inspect shortcut1)
  run zaro delete SERVICE shortcut1
  assert_success
  assert_line "Service shortcut1.service deleted."
  [[ ! -e /etc/systemd/system/shortcut1.service ]]

  zaro net create --name shortnet >/dev/null
  diff <(zaro get networks --no-color) <(zaro net list --no-color)
  diff <(zaro describe net shortnet) <(zaro net inspect shortnet)
  run zaro delete network shortnet
  assert_success
  assert_output "$(printf 'Deleting network: shortnet\nNetwork shortnet deleted.')"
  ! ip link show dev shortnet 2>/dev/null
}

@test "hint rows: describe succeeds, delete exits 1 so nothing goes on as if deleted" {
  local -a describes=('image|image inspect web' 'task|task status web' 'volume|volume inspect web'
    'desktop|desktop list (no inspect command yet)')
  local c
  for c in "${describes[@]}"; do
    run --separate-stderr zaro describe "${c%%|*}" web
    assert_success
    assert_output "Shortcut not yet wired — use: zaro ${c##*|}"
  done
  local -a deletes=('image|image delete web' 'tasks|task delete web' 'vol|volume delete web'
    'desktop|vm destroy web')
  for c in "${deletes[@]}"; do
    run --separate-stderr zaro delete "${c%%|*}" web
    assert_failure 1
    assert_output "Shortcut not yet wired — use: zaro ${c##*|}"
    assert_equal "$stderr" ""
  done
  run bash -c 'zaro delete image old && echo gone'
  refute_output --partial gone

  run zaro get pods
  assert_failure 1
  assert_line --index 0 "Error: unknown resource type: pods"
  assert_line --index 1 "Supported: vms, containers, services, networks, volumes, images, nodes, tasks, desktops"
  run zaro delete nodes n1
  assert_failure 1
  assert_line --index 1 "Supported: vm, container, service, network, volume, image, task, desktop"
  run zaro get services --all
  assert_failure 1
  assert_line --index 0 "Error: unknown flag: --all"
}

@test "get images, volumes, tasks and desktops print what their list commands print" {
  local pair
  for pair in 'images|image list' 'volumes|volume list' 'tasks|task list' 'desktops|desktop list'; do
    diff <(zaro get "${pair%%|*}" --no-color) <(zaro ${pair##*|} --no-color)
  done
  # The node list comes with the cluster commands; until then get nodes fails cleanly.
  if zaro cluster node list >/dev/null 2>&1; then
    diff <(zaro get nodes) <(zaro cluster node list)
  else
    run zaro get nodes
    assert_failure 1
    assert_line --index 0 'Error: unknown command "cluster node list" for "zaro"'
  fi
}

@test "connect opens the desktop's stream with the browser opener" {
  mkdir -p /run/shortcut-desk/bin
  printf '#!/bin/sh\necho "$@" >>/run/shortcut-desk/opened\n' >/run/shortcut-desk/bin/firefox
  chmod +x /run/shortcut-desk/bin/firefox
  zaro desktop create office1 >/dev/null
  run zaro connect office1
  assert_failure 1
  assert_line --index 0 "Error: VM office1 not running or Strand not configured"
  zaro vm start office1 >/dev/null
  nsenter --target "$(systemctl show -p MainPID --value zaro-vm@office1.service)" -n ip addr add 192.0.2.7/24 dev lo
  PATH=/run/shortcut-desk/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin run zaro connect office1
  assert_success
  assert_output "$(printf 'Connecting to office1 via Strand...\nStrand URL: http://192.0.2.7:6900/strand')"
  wait_until 50 test -s /run/shortcut-desk/opened
  assert_equal "$(cat /run/shortcut-desk/opened)" "http://192.0.2.7:6900/strand"
}

@test "status prints what system info prints, byte for byte, in every format" {
  # Hold the changing figures still: memory, disk and uptime.
  grep -v MemAvailable /proc/meminfo >/run/meminfo
  echo 'MemAvailable:    1000000 kB' >>/run/meminfo
  mount --bind /run/meminfo /proc/meminfo
  mkdir -p /run/shortcut-bin
  printf '#!/bin/sh\necho "up 1 hour"\n' >/run/shortcut-bin/uptime
  printf '#!/bin/sh\necho "Size Used Avail Use%%"\necho "10G 1G 9G 10%%"\n' >/run/shortcut-bin/df
  chmod +x /run/shortcut-bin/uptime /run/shortcut-bin/df
  local format
  for format in table json yaml; do
    PATH=/run/shortcut-bin:$PATH run zaro status -o "$format"
    assert_success
    local status_out=$output
    PATH=/run/shortcut-bin:$PATH run zaro system info -o "$format"
    assert_equal "$status_out" "$output"
  done
  # Each substitution is a command of its own: the fixed figures' PATH goes into each.
  cmp <(PATH=/run/shortcut-bin:$PATH zaro status ignored words) <(PATH=/run/shortcut-bin:$PATH zaro system info)
  umount /proc/meminfo
}

@test "version prints exactly three lines" {
  run zaro version extra
  assert_success
  assert_equal "${#lines[@]}" 3
  assert_line --index 0 "zaro version 0.3.0"
  assert_line --index 1 --regexp '^  Build Date: .+'
  assert_line --index 2 --regexp '^  Git Commit: .+'
}

# alice_holds PERMISSION: alice's one role holds PERMISSION alone, in a store she can read.
alice_holds() {
  zaro rbac init >/dev/null
  zaro rbac role create only --permissions "$1" >/dev/null
  zaro rbac user assign alice only >/dev/null
  chmod 0755 /etc/zaro/rbac
  chmod 0644 /etc/zaro/rbac/*.yaml
}

@test "delete asks for the target's own permission: a containers.delete role cannot destroy a VM" {
  alice_holds containers.delete
  zaro vm create x >/dev/null

  run setpriv --reuid=alice --regid=alice --init-groups -- "$ZARO" delete vm x
  assert_failure 1
  assert_line --index 0 --partial 'Error: rbac: access denied — user "alice" lacks permission "vms.delete"'
  refute_output --partial "Destroying VM"
  [[ -d /var/lib/zaro/vms/x ]]
  [[ -e /etc/systemd/system/zaro-vm@x.service ]]

  # The container row passes the access check and stops at the root check.
  run setpriv --reuid=alice --regid=alice --init-groups -- "$ZARO" delete container x
  assert_failure 1
  assert_line --index 0 "Error: this command requires root privileges. Run with: sudo zaro ..."
}

@test "ssh and connect ask for the target's own permission, not the exec one their word maps to" {
  alice_holds containers.exec
  local -a rows=("ssh x|vms.ssh" "connect x|containers.connect")
  local row
  for row in "${rows[@]}"; do
    read -ra words <<<"${row%%|*}"
    run setpriv --reuid=alice --regid=alice --init-groups -- "$ZARO" "${words[@]}"
    assert_failure 1
    assert_line --index 0 --partial "Error: rbac: access denied — user \"alice\" lacks permission \"${row#*|}\""
  done
}
