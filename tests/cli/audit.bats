# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

LOG=/var/log/zaro/audit.log
SIGN=$ZARO_SRC/tests/fixtures/audit/sign-log

# An entry line: entry TIMESTAMP USER ACTION RESULT COMMAND [RESOURCE]
entry() {
  jq -cn --arg t "$1" --arg u "$2" --arg a "$3" --arg r "$4" --arg c "$5" --arg res "${6:-}" \
    '{timestamp:$t, id:("id-"+$t), user:$u, uid:1000, source:"cli", action:$a, resource:$res, command:$c,
      result:$r, hostname:"node1"} | if .resource == "" then del(.resource) else . end'
}

setup() {
  mkdir -p /var/log/zaro
  printf 'k3y\n' >/run/audit.key
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  old=$(date -u -d '10 days ago' +%Y-%m-%dT%H:%M:%SZ)
  {
    entry "$old" alice deploy success "zaro deploy apply web" web
    entry "$now" bob container.create failure "zaro container create $(printf 'x%.0s' {1..30})" db
    entry "$now" alice containers.create success "$(printf 'c%.0s' {1..50})"
    entry "not-a-time" carol container success "$(printf 'd%.0s' {1..51})"
  } | "$SIGN" /run/audit.key >$LOG
}

@test "audit search: filters, time bounds, limits, the table and the JSON form" {
  run zaro --no-color audit search --action container
  assert_success
  assert_output "TIMESTAMP            USER   ACTION            RESOURCE  RESULT   COMMAND
$(date -u -d "$now" '+%Y-%m-%d %H:%M:%S')  bob    container.create  db        failure  zaro container create xxxxxxxxxxxxxxxxxxxxxxxxx...
not-a-time           carol  container         -         success  ddddddddddddddddddddddddddddddddddddddddddddddd...

  2 entries shown (limit: 100)"
  run zaro audit search --since 7d -o json
  assert_success
  assert_equal "$(jq -r 'map(.user) | join(",")' <<<"$output")" "bob,alice"
  assert_equal "$(jq -r '.[1].command' <<<"$output")" "$(printf 'c%.0s' {1..50})"
  jq -e '.[0] | keys_unsorted == ["timestamp","id","user","uid","source","action","resource","command","result","hostname","signature"]' <<<"$output"
  run zaro audit search --until "$(date -u +%Y-%m-%d)" -o json
  assert_equal "$(jq -r 'map(.user) | join(",")' <<<"$output")" "alice"
  run zaro --no-color audit search --limit 2 --result success
  assert_line '  2 entries shown (limit: 2)'
  assert_line --partial 'zaro deploy apply web'
  refute_line --partial carol
  run zaro audit search --user nobody
  assert_output 'No matching audit entries found.'
  run zaro audit search --since yesterday
  assert_failure 1
  assert_line 'Error: invalid --since: cannot parse "yesterday" as duration or date'
}

@test "audit search in colour: a result's status colour reaches the terminal and takes no room" {
  {
    entry "$now" alice deploy running "zaro deploy apply web" web
    entry "$now" bob deploy success "zaro deploy apply db" db
  } >$LOG
  run zaro audit search
  assert_success
  assert_line --partial $'web       \e[32mrunning\e[0m  zaro deploy apply web'
  assert_line --partial $'db        \e[32msuccess\e[0m  zaro deploy apply db'
}

@test "audit tail and stats" {
  run zaro --no-color audit tail -n 2
  assert_success
  assert_output "  ✓ $(date -u -d "$now" '+%Y-%m-%d %H:%M:%S')  alice         containers.create     $(printf 'c%.0s' {1..50})
  ✓ not-a-time  carol         container             $(printf 'd%.0s' {1..51})"
  run zaro audit tail -n 0
  assert_output 'No audit entries found.'
  run zaro --no-color audit stats
  assert_success
  assert_line '  Total entries:  4'
  assert_line '  Successes:      3'
  assert_line '  Failures:       1'
  assert_line '    alice                2 actions'
  assert_line '    container.create               1 times'
  rm $LOG
  run zaro audit stats
  assert_output 'No audit entries found.'
}

@test "audit verify: only a log whose every line is signed and valid passes" {
  run zaro --no-color audit verify --key /run/audit.key
  assert_success
  assert_output "⚡ Verifying audit log integrity...

  Total entries:    4
  Valid signatures: 4
  Tampered entries: 0
  Unsigned entries: 0
  Unreadable lines: 0

  ✓ Audit log integrity verified"
  # The key is the file's exact bytes: without its line feed nothing matches.
  ZARO_AUDIT_HMAC_KEY=k3y run zaro --no-color audit verify
  assert_failure 1
  assert_line '  TAMPERED entries: 4'

  cp $LOG /run/good.log
  # Changes outside the signed fields keep an entry valid; a changed result does not.
  sed -i '1s/"hostname":"node1"/"hostname":"other"/; 2s/"result":"failure"/"result":"success"/' $LOG
  run zaro --no-color audit verify --key /run/audit.key
  assert_failure 1
  assert_line '  Valid signatures: 3'
  assert_line '  TAMPERED entries: 1'
  assert_line '  ⚠ AUDIT LOG INTEGRITY COMPROMISED — 1 entries may have been tampered with'
  assert_line 'Error: audit log integrity check failed'

  # A stripped signature and a broken line are how a change hides.
  for damage in 's/,"signature":"[0-9a-f]*"//' 's/^{"timestamp"/{"timestamp/'; do
    cp /run/good.log $LOG
    sed -i "2$damage" $LOG
    run zaro --no-color audit verify --key /run/audit.key
    assert_failure 1
    refute_line '  ✓ Audit log integrity verified'
    assert_line 'Error: audit log integrity check failed'
  done
  assert_line '  Total entries:    3'
  assert_line '  Unreadable lines: 1'

  ZARO_AUDIT_HMAC_KEY= run zaro audit verify
  assert_failure 1
  assert_line 'Error: HMAC key required: use --key <path> or set ZARO_AUDIT_HMAC_KEY'
  rm $LOG
  run zaro audit verify --key /run/audit.key
  assert_failure 1
  assert_line 'Error: audit: read log: open /var/log/zaro/audit.log: no such file or directory'
}

# A link at the report's name is refused (tests/cli/outputs.bats).
@test "audit export: the report replaces a file, readable by root alone" {
  echo old >/run/report.json
  chmod 644 /run/report.json
  run zaro --no-color audit export -O /run/report.json --user alice --since 30d
  assert_success
  assert_output '✓ Exported 2 audit entries to /run/report.json'
  assert_equal "$(stat -c %a /run/report.json)" 600
  jq -e '(keys_unsorted == ["entries","filters","generated_at","total_entries"]) and .total_entries == 2
         and .filters == {"action":"","since":"30d","user":"alice"} and (.generated_at | test("Z$"))' /run/report.json
  run zaro audit export -O /run/none.json --user nobody
  jq -e '.entries == null and .total_entries == 0' /run/none.json
  run zaro audit export
  assert_failure 1
  assert_line 'Error: --output is required'
}

@test "audit readers keep memory flat: a 40 MB line without a newline is unreadable and skipped, tail keeps n entries" {
  python3 - <<'PY'
import json
with open("/var/log/zaro/audit.log", "w") as f:
    for i in range(20000):
        f.write(json.dumps({"timestamp": "2026-01-02T03:04:%02dZ" % (i % 60), "id": "e%d" % i, "user": "user%d" % (i % 7),
                            "uid": 1, "source": "cli", "action": "container.create", "result": "success",
                            "command": "zaro container create web-%d --image debian:12" % i, "hostname": "n"}) + "\n")
    f.write('{"timestamp":"2026-01-03T00:00:00Z","user":"' + "a" * 40000000)
PY
  # Holding every entry, or the whole line, takes far more than this.
  limit="prlimit --data=$((32 << 20))"
  run $limit zaro --no-color audit tail -n 2
  assert_success
  assert_output "  ✓ 2026-01-02 03:04:18  user6         container.create      zaro container create web-19998 --image debian:12
  ✓ 2026-01-02 03:04:19  user0         container.create      zaro container create web-19999 --image debian:12"
  run $limit zaro --no-color audit stats
  assert_success
  assert_line '  Total entries:  20000'
  assert_line '    user0                2858 actions'
  run $limit zaro --no-color audit verify --key /run/audit.key
  assert_line '  Total entries:    20000'
  assert_line '  Unreadable lines: 1'
  run $limit zaro --no-color audit search --user user6 --limit 3
  assert_success
  assert_line '  3 entries shown (limit: 3)'
}

@test "audit views print the log's texts with terminal controls escaped" {
  {
    entry "$now" $'mallory\e]0;owned\a' $'deploy\e[2J' $'weird\e[8m' $'zaro\tdeploy\r\e[H' $'web\u202e'
  } >$LOG
  for color in --no-color ""; do
    for view in "search" "tail" "stats"; do
      run zaro $color audit $view
      assert_success
      stripped=$(sed -E 's/\x1b\[[0-9;]*m//g' <<<"$output")
      if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xe2\x80\xae' <<<"$stripped"; then
        echo "raw control in audit $view: $output" | cat -v
        false
      fi
      assert_output --partial 'mallory\x1b]0;owned\x07'
      assert_output --partial 'deploy\x1b[2J'
    done
  done
  run zaro --no-color audit search
  assert_output --partial 'web\u202e'
  assert_output --partial 'weird\x1b[8m'
  assert_output --partial 'zaro\tdeploy\x0d\x1b[H'
}

@test "audit export and search stream the log: memory stays flat whatever the number of matches" {
  python3 - <<'PY'
import json
with open("/var/log/zaro/audit.log", "w") as f:
    for i in range(60000):
        f.write(json.dumps({"timestamp": "2026-01-02T03:04:%02dZ" % (i % 60), "id": "e%d" % i, "user": "user%d" % (i % 7),
                            "uid": 1, "source": "cli", "action": "container.create", "resource": "web-%d" % i,
                            "command": "zaro container create web-%d --image debian:12" % i, "args": ["--image", "debian:12"],
                            "result": "success", "hostname": "n", "session_id": "s-%d" % (i // 100)}) + "\n")
PY
  # A log of about 17 MB, every entry matching: holding the entries took
  # well over 64 MiB; the streams hold one at a time.
  peak() { /usr/bin/time -f %M -o /run/peak "$@" >/run/out; echo "$(cat /run/peak) KiB: $*"; [ "$(cat /run/peak)" -lt 65536 ]; }
  peak zaro audit export -O /run/report.json
  jq -e '.total_entries == 60000 and (.entries | length) == 60000 and .entries[59999].id == "e59999"
         and .entries[0].args == ["--image","debian:12"]' /run/report.json
  peak zaro audit search --limit 0 -o json
  jq -e 'length == 60000 and .[12345].resource == "web-12345"' /run/out
  peak zaro audit search --limit 0 -o yaml
  [ "$(grep -c '^- action: container.create$' /run/out)" = 60000 ]
  peak zaro --no-color audit search --limit 0
  [ "$(tail -n 1 /run/out)" = "  60000 entries shown (limit: 0)" ]
  # Every row padded to the widest cell of its column.
  [ "$(sed -n 2p /run/out)" = "2026-01-02 03:04:00  user0  container.create  web-0      success  zaro container create web-0 --image debian:12" ]
  # Too many rows to hold: printed from a second read, in order and padded alike.
  [ "$(sed -n 60001p /run/out)" = "2026-01-02 03:04:59  user2  container.create  web-59999  success  zaro container create web-59999 --image debian:12" ]
  [ "$(sed -n '2,60001p' /run/out | awk '{print $5}' | uniq | wc -l)" = 60000 ]
}

@test "audit search reads one log in both its passes: a rotation between them never prints the new log's rows" {
  python3 - <<'PY'
import json
with open("/var/log/zaro/audit.log", "w") as f:
    for i in range(20000):
        f.write(json.dumps({"timestamp": "2026-01-02T03:04:%02dZ" % (i % 60), "id": "e%d" % i, "user": "old%d" % (i % 7),
                            "uid": 1, "source": "cli", "action": "deploy", "resource": "web-%d" % i,
                            "command": "zaro deploy apply web-%d" % i, "result": "success", "hostname": "n"}) + "\n")
PY
  # The fixed point: the first call on the log after the first pass read
  # its end (found in a run without the stop), where the search is stopped.
  strace -f -qq -o /run/dry -P "$LOG" zaro --no-color audit search --limit 0 >/dev/null
  read -r call n < <(awk '{ name = $2; sub(/\(.*/, "", name); seen[name]++ }
    ended { print name, seen[name]; exit }
    /^[0-9]+ +(read|pread64)\(.*= 0$/ { ended = 1 }' /run/dry)
  [ -n "$call" ]
  strace -f -qq -o /dev/null -P "$LOG" -e trace="$call" -e inject="$call:signal=STOP:when=$n" \
    sh -c 'echo $$ >/run/search.pid; exec zaro --no-color audit search --limit 0' >/run/out 2>/run/err &
  local tracer=$!
  wait_until 600 test -s /run/search.pid
  local pid
  pid=$(cat /run/search.pid)
  wait_until 600 grep -Eq '^State:\s+[tT]' "/proc/$pid/status"
  # Rotated: the log renamed, a new one at its name, with rows of other widths.
  mv "$LOG" "$LOG.1"
  entry 2026-01-03T00:00:00Z a-new-user-with-a-long-name deploy success "zaro new" >"$LOG"
  kill -CONT "$pid"
  local rc=0
  wait "$tracer" || rc=$?
  # The old log's rows, every one, or a failure; never the new log's with success.
  if [ "$rc" = 0 ]; then
    [ "$(grep -c a-new-user /run/out)" = 0 ]
    [ "$(tail -n 1 /run/out)" = "  20000 entries shown (limit: 0)" ]
    [ "$(sed -n 20001p /run/out)" = "2026-01-02 03:04:19  old0  deploy  web-19999  success  zaro deploy apply web-19999" ]
  fi
}
