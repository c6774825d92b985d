# sandbox: systemd
load helpers

U=/etc/systemd/system

setup_file() {
  # A unit outside /etc/systemd/system, so that mask can link over it.
  printf '[Unit]\nDescription=zt runtime unit\n[Service]\nExecStart=/bin/sleep 100000\n' \
    >/run/systemd/system/zt-runtime.service
  # The editor records its argument and adds a line to the file it is given.
  cat >/run/zt-editor <<'SH'
#!/bin/sh
printf '%s\n' "$1" >>/run/zt-editor.args
printf '# edited\n' >>"$1"
SH
  chmod +x /run/zt-editor
  systemctl daemon-reload
}

teardown_file() {
  rm -f /run/systemd/system/zt-runtime.service
  systemctl daemon-reload || true
}

@test "service create --enable --start, the wrappers, edit and delete on a real unit" {
  run zaro service create --name web1 --env 'GREETING=a b' --description 'web at 100%' \
    --exec "/bin/sh -c 'echo \"hello %h [\$GREETING]\"; exec sleep 100000'" --enable --start
  assert_success
  assert_output "$(printf 'Service unit written to %s\nService web1.service enabled.\nService web1.service started.' "$U/web1.service")"
  run systemd-analyze verify "$U/web1.service"
  assert_success
  wait_for_unit_active web1.service
  [ -L "/etc/systemd/system/multi-user.target.wants/web1.service" ]
  # The blank stays inside one assignment; %h and the description reach systemd as written.
  run systemctl show -p Environment -p Description web1.service
  assert_line 'Environment="GREETING=a b"'
  assert_line 'Description=web at 100%'
  wait_until 300 sh -c "journalctl --no-pager -u web1.service | grep -qF 'hello %h [a b]'"
  run zaro service logs web1
  assert_success
  assert_output --partial 'hello %h [a b]'

  run zaro service status web1
  assert_success
  assert_output --partial 'Active: active (running)'
  run zaro service stop web1
  assert_success
  assert_output "$(printf 'Stopping service: web1.service\nService web1.service stopped.')"
  # A stopped unit is shown, not an error (systemctl says 3).
  run zaro service status web1
  assert_success
  assert_output --partial 'inactive (dead)'
  run zaro service start web1.service
  assert_success
  assert_output "$(printf 'Starting service: web1.service\nService web1.service started.')"
  run zaro service restart web1
  assert_success
  run zaro service disable --now web1
  assert_success
  assert_output 'Service web1.service disabled.'
  run systemctl is-active web1.service
  assert_output inactive
  run zaro service enable --now web1
  assert_success
  assert_output 'Service web1.service enabled.'
  wait_for_unit_active web1.service

  run zaro service edit web1 --inline 'Restart=always'
  assert_success
  assert_output "$(printf 'Override written to %s\nsystemd daemon reloaded.' "$U/web1.service.d/override.conf")"
  [ "$(cat "$U/web1.service.d/override.conf")" = "$(printf '[Service]\nRestart=always')" ]
  run systemctl show -p Restart --value web1.service
  assert_output always
  run zaro service edit web1 --inline 'RestartSec=7'
  assert_success
  [ "$(cat "$U/web1.service.d/override.conf")" = "$(printf '[Service]\nRestartSec=7')" ]
  run zaro service edit web1 --inline $'RestartSec=7\nExecStartPre=/bin/false'
  assert_failure

  rm -f /run/zt-editor.args
  EDITOR=/run/zt-editor run zaro service edit web1
  assert_success
  assert_output 'systemd daemon reloaded.'
  [ "$(cat /run/zt-editor.args)" = "$U/web1.service" ]
  [ "$(tail -n 1 "$U/web1.service")" = '# edited' ]

  run zaro service show web1
  assert_success
  assert_output --partial 'ExecStart=/bin/sh -c'
  run zaro service inspect web1
  assert_success
  assert_line 'Id=web1.service'
  run zaro service deps web1
  assert_success

  run zaro service delete web1
  assert_success
  assert_output "$(printf 'Deleting service: web1.service\nService web1.service deleted.')"
  [ ! -e "$U/web1.service" ]
  [ ! -e "$U/web1.service.d" ]
  [ ! -e "$U/multi-user.target.wants/web1.service" ]
  run systemctl is-active web1.service
  assert_output inactive
}

@test "service mask, unmask, status of an unknown unit and delete of a masked one" {
  run zaro service mask zt-runtime
  assert_success
  assert_output 'Service zt-runtime.service masked.'
  run zaro service start zt-runtime
  assert_failure
  assert_output --partial 'failed to start zt-runtime.service:'
  assert_output --partial 'masked'
  run zaro service unmask zt-runtime
  assert_success
  assert_output 'Service zt-runtime.service unmasked.'
  run zaro service start zt-runtime
  assert_success
  run zaro service stop zt-runtime
  assert_success

  run zaro service status zt-no-such
  assert_failure
  assert_output --partial 'exit status 4'
  run zaro service delete zt-no-such
  assert_success
  assert_output "$(printf 'Deleting service: zt-no-such.service\nService zt-no-such.service deleted.')"

  # Deleting a masked unit removes the mask link, never /dev/null behind it.
  run zaro service mask zt-runtime
  assert_success
  run zaro service delete zt-runtime
  assert_success
  [ ! -L "$U/zt-runtime.service" ]
  [ -c /dev/null ]
}

@test "the five templates verify, the socket unit listens, an unknown template writes nothing" {
  local t
  for t in simple oneshot forking notify; do
    run zaro service template "$t" --name "tpl-$t" --exec /bin/true
    assert_success
    assert_output "$(printf 'Service unit (%s template) written to %s' "$t" "$U/tpl-$t.service")"
  done
  run zaro service template socket --name tplsock --exec /bin/cat
  assert_success
  assert_output "$(printf 'Socket unit written to %s\nService unit (socket template) written to %s' \
    "$U/tplsock.socket" "$U/tplsock.service")"
  run systemd-analyze verify "$U"/tpl-{simple,oneshot,forking,notify}.service "$U/tplsock.socket" "$U/tplsock.service"
  assert_success
  # Never enabled or started by the template.
  run systemctl is-enabled tpl-simple.service
  assert_output disabled
  run systemctl start tplsock.socket
  assert_success
  [ -S /run/tplsock.sock ]
  run systemctl is-active tplsock.socket
  assert_output active
  systemctl stop tplsock.socket

  run zaro service template Simple --name tpl-cap --exec /bin/true
  assert_failure
  assert_output --partial 'unknown template type: Simple (valid: simple, oneshot, forking, notify, socket)'
  [ ! -e "$U/tpl-cap.service" ]
  rm -f "$U"/tpl-*.service "$U"/tplsock.*
  systemctl daemon-reload
}

@test "task create with a calendar and an interval, enable, run, logs, status and delete" {
  run zaro task create --name nightly --exec /bin/true --calendar 'Mon *-*-* 09:00'
  assert_success
  assert_output "$(printf 'Service unit written to %s\nTimer unit written to %s\n\nEnable with: zaro task enable nightly\nRun now with: zaro task run nightly' \
    "$U/zaro-task-nightly.service" "$U/zaro-task-nightly.timer")"
  run systemd-analyze calendar "$(sed -n 's/^OnCalendar=//p' "$U/zaro-task-nightly.timer")"
  assert_success
  assert_output --partial 'Normalized form: Mon *-*-* 09:00:00'

  run zaro task create --name tick --exec "/bin/sh -c 'echo tick-%n \$\$'" --interval 1h --persistent --enable
  assert_success
  assert_line "Timer zaro-task-tick.timer enabled and started."
  run systemd-analyze verify "$U/zaro-task-nightly.service" "$U/zaro-task-nightly.timer" \
    "$U/zaro-task-tick.service" "$U/zaro-task-tick.timer"
  assert_success
  run systemctl list-timers --no-pager
  assert_output --partial 'zaro-task-tick.timer'
  run zaro task list
  assert_success
  assert_output --partial 'zaro-task-tick.timer'
  run zaro task list --all
  assert_success

  run zaro task enable nightly
  assert_success
  assert_output 'Task nightly enabled and started.'
  run systemctl is-active zaro-task-nightly.timer
  assert_output active
  run zaro task disable nightly
  assert_success
  assert_output 'Task nightly disabled.'
  run systemctl is-active zaro-task-nightly.timer
  assert_output inactive

  run zaro task run tick
  assert_success
  assert_output 'Running task: tick'
  wait_until 300 sh -c "journalctl --no-pager -u zaro-task-tick.service | grep -q 'tick-%n'"
  run zaro task logs --tail 20 tick
  assert_success
  assert_output --partial 'tick-%n'
  # An idle oneshot between runs is the normal state of a task.
  run zaro task status tick
  assert_success
  assert_line '=== Timer: zaro-task-tick.timer ==='
  assert_line '=== Service: zaro-task-tick.service ==='

  # Not a task: the service of that name is run.
  run zaro task run zt-runtime
  assert_success
  wait_for_unit_active zt-runtime.service
  systemctl stop zt-runtime.service
  run zaro task run zt-none
  assert_failure

  rm -f /run/zt-editor.args
  EDITOR=/run/zt-editor run zaro task edit tick
  assert_success
  assert_line "Editing timer: $U/zaro-task-tick.timer"
  assert_line 'systemd daemon reloaded.'
  [ "$(cat /run/zt-editor.args)" = "$(printf '%s\n%s' "$U/zaro-task-tick.timer" "$U/zaro-task-tick.service")" ]

  run zaro task create --name none --exec /bin/true
  assert_failure
  assert_output --partial 'either --calendar or --interval is required'
  [ ! -e "$U/zaro-task-none.service" ]

  for t in tick nightly no-such-task; do
    run zaro task delete "$t"
    assert_success
    assert_output "Task $t deleted."
  done
  [ ! -e "$U/zaro-task-tick.service" ]
  [ ! -e "$U/zaro-task-tick.timer" ]
  run systemctl list-timers --all --no-pager
  refute_output --partial 'zaro-task-tick'
}

@test "hostile names and values for service and task are refused before any file or tool is touched" {
  local before
  before=$(find "$U" | sort | md5sum)
  local n
  # systemctl stand-in: any call of it by a refused command fails the test.
  mkdir -p "$BATS_TEST_TMPDIR/bin"
  printf '#!/bin/sh\necho called >>%s\n' "$BATS_TEST_TMPDIR/called" >"$BATS_TEST_TMPDIR/bin/systemctl"
  cp "$BATS_TEST_TMPDIR/bin/systemctl" "$BATS_TEST_TMPDIR/bin/journalctl"
  chmod +x "$BATS_TEST_TMPDIR/bin/"*
  for n in '..' 'a/b' '-x' $'x\ny' 'a b' '%h' '$HOME' '"q"' '../../cron' 'web.app'; do
    for sub in start status logs delete mask 'edit --inline Restart=always'; do
      # shellcheck disable=SC2086 # the subcommand and its flag are words
      PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service $sub "$n"
      assert_failure
    done
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service create --name "$n" --exec /bin/true
    assert_failure
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service template simple --name "$n" --exec /bin/true
    assert_failure
    # A dot is allowed in a task name.
    [ "$n" = web.app ] && continue
    for sub in status enable logs delete edit; do
      PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task "$sub" "$n"
      assert_failure
    done
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name "$n" --exec /bin/true --calendar daily
    assert_failure
  done
  # Only a ".service" unit is written by create.
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service create --name web.socket --exec /bin/true
  assert_failure
  local flags
  for flags in "--exec=/bin/true"$'\n'"ExecStartPre=/bin/false" "--exec=/bin/true \\" "--user=a b" "--user=\"root\"" \
    "--group=a\\b" "--restart=always RestartSec=0" "--after=../x.service" "--after=-x.service" \
    "--description=d"$'\n'"[Service]" "--workdir=/srv"$'\r' "--env=A" "--env=A B=1" "--env=\$HOME=1" \
    "--env=A=1"$'\n'"B=2"; do
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service create --name hostile --exec /bin/true "$flags"
    assert_failure
  done
  for flags in "--calendar=daily"$'\n'"OnBootSec=1" "--interval=1h\\" "--user=root x" "--description=d"$'\n'"x"; do
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name hostile --exec /bin/true "$flags"
    assert_failure
  done
  # Values systemd itself would refuse or misread.
  for flags in "--restart=bogus" "--restart=sometimes"; do
    PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service create --name hostile --exec /bin/true "$flags"
    assert_failure
    assert_output --partial "systemd takes one of no, on-success, on-failure"
  done
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service create --name hostile --exec ''
  assert_failure
  assert_line --index 0 "Error: command is required: systemd refuses a service without one"
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro service template simple --name hostile --exec ' '
  assert_failure
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name hostile --exec '' --calendar daily
  assert_failure
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name hostile --exec /bin/true --calendar 'not a calendar'
  assert_failure
  assert_output --partial 'Error: invalid calendar "not a calendar": '
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name hostile --exec /bin/true --interval fifteen
  assert_failure
  assert_line --index 0 'Error: invalid interval "fifteen": not a time span such as 15min, 1h 30m or 30s'

  [ ! -e "$BATS_TEST_TMPDIR/called" ]
  [ "$(find "$U" | sort | md5sum)" = "$before" ]

  # What is allowed reaches systemd as the literal text.
  run zaro service create --name lit --description '%h $HOME "q" a b' --workdir '/tmp/%h' \
    --exec '/bin/echo %h $HOME "a b"' --env 'V=$HOME %h a\b'
  assert_success
  run systemctl show -p Description -p WorkingDirectory -p Environment lit.service
  assert_line 'Description=%h $HOME "q" a b'
  assert_line 'WorkingDirectory=/tmp/%h'
  # systemctl show escapes the "$" of the value it holds.
  assert_line 'Environment="V=\$HOME %h a\\b"'
  run systemctl show -p ExecStart --value lit.service
  assert_output --partial 'argv[]=/bin/echo %h $HOME a b ;'
  run zaro task create --name lit --exec '/bin/echo %h' --calendar daily --description '%h x'
  assert_success
  run systemctl show -p Description zaro-task-lit.timer
  assert_output 'Description=Timer for %h x'
  zaro service delete lit >/dev/null
  zaro task delete lit >/dev/null
}

@test "spans a timer would refuse and \"@\" in a new unit's name write nothing; a failed enable takes its files back" {
  local before span n
  before=$(find "$U" | sort | md5sum)
  for span in 584542y 99999999999999999999s 18446744073709551615 5.s; do
    run zaro task create --name big --exec /bin/true --interval "$span"
    assert_failure
    assert_line --index 0 --partial "Error: invalid interval \"$span\": Failed to parse time span"
  done
  for n in a@ a@x; do
    run zaro service create --name "$n" --exec /bin/true
    assert_failure
    assert_line --index 0 "Error: invalid service name \"$n\": \"@\" belongs only to template and instance units"
  done
  run zaro service template socket --name tp@x --exec /bin/true
  assert_failure
  assert_line --index 0 'Error: invalid service name "tp@x": "@" belongs only to template and instance units'
  [ "$(find "$U" | sort | md5sum)" = "$before" ]

  # The longest span systemd takes loads.
  run zaro task create --name big --exec /bin/true --interval 584541y
  assert_success
  run systemctl show -p LoadState --value zaro-task-big.timer
  assert_output loaded
  zaro task delete big >/dev/null

  # systemctl that refuses only the enable.
  mkdir -p "$BATS_TEST_TMPDIR/bin"
  printf '#!/bin/sh\n[ "$1" = enable ] && exit 1\nexec /usr/bin/systemctl "$@"\n' >"$BATS_TEST_TMPDIR/bin/systemctl"
  chmod +x "$BATS_TEST_TMPDIR/bin/systemctl"
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name late --exec /bin/true --interval 1h --enable
  assert_failure
  assert_output --partial 'Error: failed to enable timer'
  [ ! -e "$U/zaro-task-late.timer" ] && [ ! -e "$U/zaro-task-late.service" ]
  [ "$(find "$U" | sort | md5sum)" = "$before" ]
  # A task that already exists keeps its units when redefining it fails to enable.
  zaro task create --name kept --exec /bin/true --interval 1h >/dev/null
  PATH="$BATS_TEST_TMPDIR/bin:$PATH" run zaro task create --name kept --exec /bin/false --interval 2h --enable
  assert_failure
  [ -e "$U/zaro-task-kept.timer" ] && [ -e "$U/zaro-task-kept.service" ]
  zaro task delete kept >/dev/null
}
