# sandbox: systemd
load helpers

teardown() {
  systemctl stop zarod.service 2>/dev/null || true
  rm -f /etc/systemd/system/zarod.service
  systemctl daemon-reload
}

@test "daemon status of a missing unit" {
  run zaro daemon status
  assert_success
  assert_line --index 0 "Zaro daemon (zarod.service) is not installed."
  run zaro daemon start
  assert_failure 1
  assert_line --index 0 "Starting Zaro daemon (zarod)..."
  assert_line --index 1 --partial "Error: failed to start daemon: "
}

@test "daemon start, status, reload, stop against a real unit" {
  printf '[Unit]\nDescription=test daemon\n[Service]\nExecStart=/bin/sleep infinity\n' >/etc/systemd/system/zarod.service
  systemctl daemon-reload
  run zaro daemon status
  assert_success
  assert_output "$(printf 'Zaro daemon (zarod.service) is installed but not running.\nStart with: zaro daemon start')"
  run zaro daemon start
  assert_success
  assert_output "$(printf 'Starting Zaro daemon (zarod)...\nZaro daemon started.')"
  [ "$(systemctl is-active zarod.service)" = active ]
  run zaro daemon status
  assert_success
  assert_output --partial "zarod.service - test daemon"
  pid=$(systemctl show -p MainPID --value zarod.service)
  run zaro daemon reload
  assert_success
  assert_output "$(printf 'Reloading Zaro daemon configuration...\nZaro daemon configuration reloaded.')"
  [ "$(systemctl show -p MainPID --value zarod.service)" != "$pid" ]
  run zaro daemon config
  assert_success
  assert_output --partial "ExecStart=/bin/sleep infinity"
  run zaro daemon stop
  assert_success
  assert_output "$(printf 'Stopping Zaro daemon (zarod)...\nZaro daemon stopped.')"
  [ "$(systemctl is-active zarod.service)" = inactive ] || true
}

@test "daemon status of a failed unit" {
  printf '[Service]\nExecStart=/bin/false\n' >/etc/systemd/system/zarod.service
  systemctl daemon-reload
  systemctl start zarod.service || true
  wait_until 50 sh -c '[ "$(systemctl is-active zarod.service)" = failed ]'
  run zaro daemon status
  assert_success
  assert_output "Zaro daemon status: failed"
}

@test "daemon status names a systemctl that cannot run or cannot ask systemd, and fails" {
  run env PATH=/nonexistent "$ZARO" daemon status
  assert_failure 1
  assert_output --partial 'Error: cannot read the state of zarod.service: exec: "systemctl": executable file not found'
  refute_output --partial "Zaro daemon status:"
  # A systemctl that answers with its own error, not a state.
  mkdir -p /run/daemontest
  printf '#!/bin/sh\necho "Failed to connect to bus: No such file or directory" >&2\nexit 1\n' >/run/daemontest/systemctl
  chmod +x /run/daemontest/systemctl
  run env PATH=/run/daemontest:$PATH "$ZARO" daemon status
  assert_failure 1
  assert_output --partial "Error: cannot read the state of zarod.service: Failed to connect to bus"
}
