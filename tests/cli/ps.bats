# sandbox: systemd
load helpers

# One machine (a BusyBox container), one VM directory with its unit, and one
# stack unit that prints three lines, all running under the real systemd.
setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  zaro container create --name web --image busybox >/dev/null
  zaro container start web >/dev/null
  wait_until 100 machinectl show web --property=Leader

  cat >/etc/systemd/system/zaro-vm@.service <<'UNIT'
[Unit]
Description=test VM %i
[Service]
ExecStart=/bin/sleep infinity
UNIT
  mkdir -p /var/lib/zaro/vms/vm1 /var/lib/zaro/vms/vm2
  ln -s /tmp /var/lib/zaro/vms/linked
  cat >/etc/systemd/system/zaro-compose-app-web.service <<'UNIT'
[Unit]
Description=stack member
[Service]
ExecStart=/bin/sh -c 'until journalctl -u zaro-compose-app-web.service -o cat | grep -q ^Started; do sleep 0.1; done; echo first-line; echo second-line; echo third-line; exec sleep infinity'
UNIT
  # (The lines wait for systemd's own "Started" entry, which would otherwise
  # land among them in any order, so the tail of the journal is known.)
  systemctl daemon-reload
  systemctl start zaro-vm@vm1.service zaro-compose-app-web.service
  wait_for_unit_active zaro-vm@vm1.service
  wait_for_unit_active zaro-compose-app-web.service
  wait_until 50 sh -c 'journalctl -u zaro-compose-app-web.service --no-pager | grep -q third-line'
}

@test "ps lists the machine, the running VM and services, each class filtered alone" {
  run zaro ps --no-color
  assert_success
  assert_line --regexp '^NAME +TYPE +STATUS +CPU% +MEM +PID +UPTIME$'
  assert_line --regexp "^web +container +running +- +- +$(machinectl show web -p Leader --value) +-\$"
  assert_line --regexp '^vm1 +vm +running +- +- +[0-9]+ +[0-9]+s$'
  assert_line --regexp '^zaro-compose-app-web +service +running +- +[-0-9.KMGB ]+ +[0-9]+ +[0-9]+s$'
  refute_line --regexp '^vm2 '
  refute_line --regexp '^linked '
  # The machine is listed once, not again as its unit.
  [ "$(zaro ps --no-color | grep -c '^web ')" = 1 ]
  refute_line --regexp '^systemd-journald '

  run zaro ps VMS --no-color
  assert_success
  assert_line --regexp '^vm1 +vm +running'
  refute_line --regexp '^web '
  run zaro ps --all vm --no-color
  assert_line --regexp '^vm2 +vm +stopped +- +- +- +-$'

  run zaro ps svc --all --no-color
  assert_line --regexp '^systemd-journald +service +running'
  refute_line --regexp '^zaro-vm@'
}

@test "ps structured output and empty listings in every format" {
  run zaro ps containers -o json
  assert_success
  assert_output --partial '"name": "web",'
  assert_output --partial '"type": "container",'
  assert_output --partial '"cpu": "-",'
  [[ $output != *$'\e'* ]]
  run zaro ps containers -o yaml
  assert_line '- name: web'
  assert_line "  uptime: '-'"

  systemctl stop zaro-vm@vm1.service
  for fmt in table json yaml; do
    run zaro ps vm -o "$fmt"
    assert_success
    assert_output "No vm workloads found."
  done
  systemctl start zaro-vm@vm1.service

  run zaro ps pods
  assert_failure
  assert_output --partial "unknown filter: pods"
  assert_output --partial "Valid filters: containers (con), vms (vm), services (svc)"
}

# A VM is listed by its directory's name, which any text can be: with colour
# on, a colour code in it is shown escaped like any other control.
@test "ps shows a VM directory's name with its controls escaped, colour on or off" {
  mkdir -- $'/var/lib/zaro/vms/a\e[31mred' $'/var/lib/zaro/vms/t\e]0;x\a'
  run zaro ps --all vm
  local colour=$output
  run zaro ps --all vm --no-color
  rmdir -- $'/var/lib/zaro/vms/a\e[31mred' $'/var/lib/zaro/vms/t\e]0;x\a'
  assert_line --regexp '^a\\x1b\[31mred +vm +stopped'
  assert_line --regexp '^t\\x1b\]0;x\\x07 +vm +stopped'
  [[ $colour == *'a\x1b[31mred '* && $colour == *'t\x1b]0;x\x07 '* ]] || fail "raw in colour: $colour"
}

@test "ps actions act on each class" {
  run zaro ps stop zaro-compose-app-web
  assert_success
  assert_line "Stopping service zaro-compose-app-web..."
  [ "$(systemctl is-active zaro-compose-app-web.service)" = inactive ]
  run zaro ps start zaro-compose-app-web
  assert_line "Starting service zaro-compose-app-web..."
  wait_for_unit_active zaro-compose-app-web.service

  before=$(systemctl show -P InvocationID zaro-vm@vm1.service)
  run zaro ps restart vm1
  assert_success
  assert_line "Restarting VM vm1..."
  wait_for_unit_active zaro-vm@vm1.service
  [ "$(systemctl show -P InvocationID zaro-vm@vm1.service)" != "$before" ]

  run zaro ps inspect vm1
  assert_success
  assert_line "=== VM: vm1 ==="
  run zaro ps inspect web
  assert_success
  assert_line "=== Container: web ==="

  # A signal other than KILL or TERM is delivered, not turned into a stop.
  run zaro ps kill -s SIGCONT web
  assert_success
  assert_line "Killing container web (SIGCONT)..."
  sleep 0.5
  machinectl show web --property=State
  [ "$(machinectl show web -p State --value)" = running ]

  run zaro ps stop nosuch
  assert_failure
  assert_line "Stopping service nosuch..."
}

@test "ps action names never reach systemctl as options or patterns" {
  for name in 'zaro-compose-*' '-x' 'zaro-compose-app-we?' '../vm1'; do
    run zaro ps stop -- "$name"
    assert_failure
    assert_output --partial "invalid workload name"
  done
  [ "$(systemctl is-active zaro-compose-app-web.service)" = active ]
}

# mem_of_unit MARK: the MEM cell of zaro-compose-mem in `ps svc`, while a
# directory carrying MARK as its invocation id and 4096 bytes in
# memory.current stands in for the unit's cgroup, and the root is said to
# hand the memory controller down (this host has none).
mem_of_unit() {
  local fake=$BATS_TEST_TMPDIR/cgroup cg=/sys/fs/cgroup/system.slice/zaro-compose-mem.service
  mkdir -p "$fake"
  echo 4096 >"$fake/memory.current"
  echo 'cpu memory pids' >"$BATS_TEST_TMPDIR/subtree_control"
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.invocation_id", sys.argv[2].encode())' "$fake" "$1"
  mount --bind "$fake" "$cg"
  mount --bind "$BATS_TEST_TMPDIR/subtree_control" /sys/fs/cgroup/cgroup.subtree_control
  run zaro ps svc -o json
  umount /sys/fs/cgroup/cgroup.subtree_control
  umount "$cg"
  assert_success
  jq -r '.[] | select(.name == "zaro-compose-mem") | .mem' <<<"$output"
}

@test "ps reads a service's memory from its cgroup only while it is the unit's current one" {
  systemd-run --quiet --unit=zaro-compose-mem.service sleep infinity
  local id current stale
  id=$(readlink /run/systemd/units/invocation:zaro-compose-mem.service)
  current=$(mem_of_unit "$id")
  # Left from another run of the unit: systemd is asked, and has no figure here.
  stale=$(mem_of_unit 0123456789abcdef0123456789abcdef)
  systemctl stop zaro-compose-mem.service
  [ "$current" = "4.0 KB" ]
  [ "$stale" = - ]
}

@test "without a memory controller ps learns once that no unit has a figure: nothing read per unit, nothing asked" {
  local i trace=$BATS_TEST_TMPDIR/trace
  for i in 1 2 3 4 5; do systemd-run --quiet --unit="zaro-compose-nomem-$i.service" sleep infinity; done
  strace -f -qq -e trace=readlink,getxattr,openat -o "$trace" zaro ps svc -o json >"$BATS_TEST_TMPDIR/out"
  ! grep -E 'invocation:|invocation_id|memory\.current' "$trace" || false
  [ "$(jq '[.[] | select(.name | startswith("zaro-compose-nomem-")) | select(.mem == "-" and .pid != "-")] | length' \
    "$BATS_TEST_TMPDIR/out")" = 5 ]
  for i in 1 2 3 4 5; do systemctl stop "zaro-compose-nomem-$i.service"; done
}

@test "top shows figures, sorts, frames structured output and refuses unknown filters" {
  run zaro top --no-color
  assert_success
  assert_line --index 0 "⚡ Zaro Workload Resource Usage"
  assert_line --regexp '^NAME +TYPE +CPU +MEM +MEM% +PIDS$'
  assert_line --regexp '^web +container +[0-9.]+(ms|s|m|h) '
  assert_line --regexp '^vm1 +vm +[0-9.]+(ms|s|m|h) '
  assert_line --regexp '^zaro-compose-app-web +service +[0-9.]+(ms|s|m|h) '
  assert_line "3 workload(s)"

  run zaro top --sort cpu --no-color
  assert_success
  run zaro top vms -o json
  assert_success
  assert_line --index 0 "⚡ Zaro Workload Resource Usage"
  assert_output --partial '"name": "vm1"'
  assert_line "1 workload(s)"
  [[ $output != *$'\e['* ]]

  run zaro top pods
  assert_failure
  assert_output --partial "unknown filter: pods"
}

@test "logs finds the unit of each kind, by its name alone or with its type" {
  # name | type | a line only that unit's journal holds
  cases=(
    "web|container|Started zaro-container@web.service"
    "vm1|vm|Started zaro-vm@vm1.service"
    "zaro-compose-app-web|service|third-line"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name type line <<<"$c"
    for flag in "" "--type $type"; do
      # shellcheck disable=SC2086
      run zaro logs "$name" $flag --tail 200
      assert_success
      assert_output --partial "$line"
      for other in "${cases[@]}"; do
        [[ $other == "$c" ]] || refute_output --partial "${other##*|}"
      done
    done
  done
}

@test "logs finds the unit, tails, follows flags; events lists recent lines" {
  run zaro logs zaro-compose-app-web --tail 2
  assert_success
  assert_line --partial "second-line"
  assert_line --partial "third-line"
  refute_line --partial "first-line"

  run zaro logs zaro-compose-app-web --type svc --json --tail 1
  assert_success
  assert_output --partial '"MESSAGE"'

  run zaro logs --all --tail 500
  assert_success
  assert_output --partial "third-line"

  run zaro logs
  assert_failure
  assert_output --partial "specify a workload name or use --all for all logs"

  run zaro events --follow=false --type service
  assert_success
  refute_output --partial "Streaming"
  assert_line --regexp '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{4} .*third-line'

  run zaro events --type Container --follow=false
  assert_failure
  assert_output --partial "unknown event type: Container"
}

@test "logs refuses a glob as ps does; events of a kind no unit has logged yet is empty, not a failure" {
  local n
  for n in 'zaro-compose-app-*' 'web?' 'a/b'; do
    run zaro logs "$n"
    assert_failure
    assert_output --partial "invalid workload name"
  done
  # No task unit exists in this sandbox.
  run zaro events --follow=false --type task
  assert_success
  assert_output "-- No entries --"
  # Following waits for the first unit instead of failing.
  run timeout 3 zaro events --type task
  [ "$status" -eq 124 ]
  assert_line --index 0 "⚡ Streaming task events (Ctrl+C to stop)..."
}

# The rows systemctl's listing gives for services: name, mapped status, main PID.
systemctl_service_rows() {
  systemctl list-units --type=service --no-legend --no-pager --plain "$@" | while read -r unit _ _ sub _; do
    case $unit in zaro-vm@* | zaro-container@*) continue ;; esac
    case $sub in dead | inactive) sub=stopped ;; active) sub=running ;; esac
    local pid mem
    pid=$(systemctl show -p MainPID --value -- "$unit")
    [ "$pid" = 0 ] && pid=-
    # A memory figure exactly where systemd has one (figures move between two runs).
    mem=$(systemctl show -p MemoryCurrent --value -- "$unit")
    case $mem in "[not set]" | 0) mem=- ;; *) mem=figure ;; esac
    echo "${unit%.service} $sub $pid $mem"
  done
}

@test "ps asks systemd and machined over the bus: no program starts, rows and order are systemctl's" {
  local d=/etc/systemd/system
  printf '[Service]\nExecStart=/bin/false\n' >$d/zaro-compose-fail.service
  printf '[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n' >$d/zaro-compose-once.service
  printf '[Service]\nExecStartPre=/bin/sleep 600\nExecStart=/bin/sleep infinity\n' >$d/zaro-compose-slow.service
  printf '[Unit]\nWants=zaro-compose-missing.service\n[Service]\nExecStart=/bin/sleep infinity\n' >$d/zaro-compose-B.service
  cp $d/zaro-compose-B.service $d/zaro-compose-a.service
  cp $d/zaro-compose-B.service $d/zaro-compose-a-b.service
  # Outside system.slice: its memory is asked of systemd, not read from a cgroup.
  printf '[Service]\nSlice=zaro-test.slice\nExecStart=/bin/sleep infinity\n' >$d/zaro-compose-sliced.service
  systemctl daemon-reload
  systemctl start zaro-compose-once zaro-compose-B zaro-compose-a zaro-compose-a-b zaro-compose-sliced
  systemctl start zaro-compose-fail || true
  systemctl start --no-block zaro-compose-slow
  wait_until 100 sh -c '[ "$(systemctl show -p SubState --value zaro-compose-slow)" = start-pre ]'

  # Failed, exited, activating with a job, names that sort without regard to case;
  # without --all the running ones, less the host's own.
  local system='^(systemd-|dbus|getty@|serial-getty@|user@|user-runtime-dir@|polkit|ModemManager|NetworkManager|wpa_supplicant)'
  local all expected actual
  for all in "" --all; do
    if [ -z "$all" ]; then
      expected=$(systemctl_service_rows --state=running | grep -Ev "$system")
    else
      expected=$(systemctl_service_rows)
    fi
    run zaro ps svc ${all:+"$all"} -o json
    assert_success
    actual=$(jq -r '.[] | "\(.name) \(.status) \(.pid) \(if .mem == "-" then "-" else "figure" end)"' <<<"$output")
    [ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual"); false; }
  done
  assert_output --partial '"name": "zaro-compose-slow",'
  assert_output --partial '"status": "start-pre",'

  local trace=$BATS_TEST_TMPDIR/trace
  strace -f -qq -e trace=execve -o "$trace" zaro ps --all >/dev/null
  [ "$(wc -l <"$trace")" = 1 ] || { cat "$trace"; false; }
  strace -f -qq -e trace=execve -o "$trace" zaro top >/dev/null
  ! grep -q systemctl "$trace" || { cat "$trace"; false; }

  systemctl stop zaro-compose-slow zaro-compose-once zaro-compose-B zaro-compose-a zaro-compose-a-b zaro-compose-sliced
  systemctl reset-failed zaro-compose-fail
}

# same_as_journalctl UNIT N [WAY]: `zaro logs` of UNIT with --tail N prints
# what journalctl prints, byte for byte, on a pipe (or a terminal with WAY
# tty); then prints the programs the run started.
same_as_journalctl() {
  local unit=$1 n=$2 way=${3:-pipe} dir=$BATS_TEST_TMPDIR
  local ours="strace -f -qq -e trace=execve -o $dir/trace zaro logs $unit --tail $n"
  local theirs="journalctl --no-pager -u $unit.service -n $n"
  if [ "$way" = tty ]; then
    script -qc "$ours" /dev/null </dev/null >"$dir/ours"
    script -qc "$theirs" /dev/null </dev/null >"$dir/theirs"
  else
    $ours >"$dir/ours"
    $theirs >"$dir/theirs"
  fi
  cmp "$dir/theirs" "$dir/ours" || { diff <(cat -A "$dir/theirs") <(cat -A "$dir/ours"); return 1; }
  grep -o 'execve("[^"]*"' "$dir/trace" | sed 's/execve("//; s/"$//; s|.*/||'
}

@test "logs reads the last lines itself, byte for byte what journalctl prints; journalctl keeps what it renders by rules of its own" {
  local send=$ZARO_SRC/tests/fixtures/journal/send.py
  systemd-run --quiet --wait --unit=zaro-compose-about.service python3 "$send" about zaro-compose-jr.service
  systemd-run --quiet --wait --unit=zaro-compose-jr.service python3 "$send" plain
  systemd-run --quiet --wait --unit=zaro-compose-links.service python3 "$send" links
  systemd-run --quiet --wait --unit=zaro-compose-raw.service python3 "$send" raw
  wait_until 100 sh -c 'journalctl --no-pager -u zaro-compose-jr.service | grep -q "a core dump of the unit"'
  wait_until 100 sh -c 'journalctl --no-pager -u zaro-compose-raw.service | grep -q "blob data"'

  # Multi-line, empty and long messages, tabs, identifiers and pids that fall
  # back, entries without a message, what others said about the unit; every
  # priority coloured on a terminal. No journalctl, but for the link to the
  # core dump's documentation that journalctl shows on a terminal.
  local n
  for n in 1 2 3 12 50 1000; do
    run same_as_journalctl zaro-compose-jr "$n"
    assert_success
    assert_output zaro
  done
  for n in 1 3 12; do
    run same_as_journalctl zaro-compose-jr "$n" tty
    assert_success
    assert_output zaro
  done
  run same_as_journalctl zaro-compose-jr 1000 tty
  assert_success
  assert_output $'zaro\njournalctl'
  run journalctl --no-pager -u zaro-compose-jr.service
  assert_output --partial "a daemon about the unit"
  refute_output --partial "not a core dump"
  refute_output --partial "not systemd"
  TZ=Asia/Kolkata run same_as_journalctl zaro-compose-jr 20
  assert_output zaro

  # Links are journalctl's on a terminal alone; escapes, bytes that are not
  # UTF-8 and other controls always are.
  run same_as_journalctl zaro-compose-links 50
  assert_output zaro
  run same_as_journalctl zaro-compose-links 50 tty
  assert_output $'zaro\njournalctl'
  run same_as_journalctl zaro-compose-raw 50
  assert_output $'zaro\njournalctl'
  # A unit with no entries: journalctl says so.
  run same_as_journalctl zaro-compose-none 50
  assert_output $'zaro\njournalctl'
}
