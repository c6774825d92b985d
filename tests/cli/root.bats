# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

@test "grouped help is the same for no arguments, --help, -h and help" {
  run zaro --no-color
  assert_success
  diff -u "$ZARO_SRC/tests/fixtures/root-help.txt" <(printf '%s\n' "$output")
  for words in "--help" "-h" "help" "--no-color --help"; do
    run zaro $words
    assert_success
    diff -u "$ZARO_SRC/tests/fixtures/root-help.txt" <(printf '%s\n' "$output")
  done
}

@test "--version prints the version; a subcommand has no --version" {
  run zaro --version
  assert_success
  assert_output "zaro version 0.3.0"
  run zaro config --version
  assert_failure 1
  assert_line --index 0 "Error: unknown flag: --version"
}

@test "--version loads no shared library but the C library" {
  # Every other library is opened on first use; one linked for nothing costs
  # every start its mapping and relocation.
  run env LD_DEBUG=libs zaro --version
  assert_success
  loaded=$(sed -n 's/.*calling init: //p' <<<"$output" | xargs -n 1 basename | sort | tr '\n' ' ')
  assert_equal "$loaded" "ld-linux-x86-64.so.2 libc.so.6 "
}

@test "argument rules report with usage and the message twice" {
  run --separate-stderr zaro config get
  assert_failure 1
  assert_equal "$output" ""
  assert_equal "$(head -n 1 <<<"$stderr")" "Error: accepts 1 arg(s), received 0"
  assert_equal "$(tail -n 1 <<<"$stderr")" "accepts 1 arg(s), received 0"
  [[ $stderr == *"Usage:"*"zaro config get [key] [flags]"* ]]
  run zaro config set a
  assert_failure 1
  assert_line --index 0 "Error: accepts 2 arg(s), received 1"
}

@test "unknown command under the root" {
  run --separate-stderr zaro xyzzyq
  assert_failure 1
  assert_equal "$stderr" "$(printf 'Error: unknown command "xyzzyq" for "zaro"\nRun '"'"'zaro --help'"'"' for usage.\nunknown command "xyzzyq" for "zaro"')"
  run zaro confg show
  assert_failure 1
  assert_line --index 1 "Did you mean this?"
}

@test "unknown flag and a group printing its help" {
  run zaro config show --bogus
  assert_failure 1
  assert_line --index 0 "Error: unknown flag: --bogus"
  run --separate-stderr zaro config bogus
  assert_success
  [[ $output == "Manage Zaro platform configuration."* ]]
  assert_equal "$stderr" ""
  run zaro daemon
  assert_success
  [[ $output == *"Available Commands:"* ]]
}

@test "--timeout and --debug are accepted everywhere" {
  zaro config reset >/dev/null
  run zaro --timeout 5 --debug config get runtime.default_memory
  assert_success
  assert_output "runtime.default_memory: 256M"
  run zaro config get runtime.default_memory --timeout=1 --debug
  assert_output "runtime.default_memory: 256M"
  run zaro config get runtime.default_memory --timeout x
  assert_failure 1
  assert_line --index 0 'Error: invalid argument "x" for "--timeout" flag: strconv.ParseInt: parsing "x": invalid syntax'
}

@test "numeric flags outside their range are refused by name before the command runs" {
  # A port past 65535 once came out narrowed: 2^32 + 5000 served on port 5000.
  # The time limit ends a server that starts anyway.
  local cases=(
    '--port|4294972296|must be between 0 and 65535|registry serve --port 4294972296'
    '--port|4294967296|must be between 0 and 65535|gitops serve --port=4294967296'
    '--https-port|65536|must be between 0 and 65535|ingress serve --https-port 65536'
    '--health-port|0|must be between 1 and 65535|deploy rolling web --image x --health-port 0'
    '--cpu|-2|must not be negative|cluster schedule web --cpu -2 --memory -2000'
    '-c, --count|-1|must not be negative|cluster node add -c -1'
    '-n, --lines|-3|must not be negative|audit tail -n -3'
    '--timeout|-5|must not be negative|--timeout -5 config show'
    '--limit|1e3|strconv.ParseInt: parsing "1e3": invalid syntax|backup list --limit 1e3'
    '--limit|-0x10|must not be negative|gitops logs x --limit -0x10'
  )
  local c flag value why words
  for c in "${cases[@]}"; do
    IFS='|' read -r flag value why words <<<"$c"
    run timeout 10 zaro $words
    assert_failure 1
    assert_line --index 0 "Error: invalid argument \"$value\" for \"$flag\" flag: $why"
  done
}

@test "completion bash prints a script" {
  run zaro completion bash
  assert_success
  assert_line "complete -o default -F _zaro zaro"
  run zaro __complete config
  assert_line "show"
  assert_line "reset"
}

@test "output that cannot be written fails the run" {
  run zaro --help
  assert_success
  run bash -c 'zaro --help >/dev/full'
  assert_failure 1
  assert_output "Error: failed to write standard output: no space left on device"
  run bash -c 'zaro config show >/dev/full'
  assert_failure 1
  assert_output --partial "Error: failed to write standard output"
}
