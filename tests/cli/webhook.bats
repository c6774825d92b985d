# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

FILE=/etc/zaro/webhooks.yaml
LOG=/run/hooks.log
URL=http://127.0.0.1:8099

setup_file() {
  python3 "$ZARO_SRC/tests/fakes/webhook-receiver" 8099 $LOG topsecret >/run/receiver.out 2>&1 &
  echo $! >/run/receiver.pid
  wait_until 50 curl -s -o /dev/null -X POST $URL/ping
}

teardown_file() {
  kill "$(cat /run/receiver.pid)" 2>/dev/null || true
}

setup() {
  rm -f $FILE
  : >$LOG
}

@test "webhook add, list and remove" {
  # A link at the file's path is read, then replaced, never written through.
  mkdir -p /etc/zaro
  echo 'hooks: []' >/run/elsewhere.yaml
  ln -s /run/elsewhere.yaml $FILE
  run zaro webhook list
  assert_output 'No webhooks configured.
Run: zaro webhook add <url> --events deploy,crash --name <name>'
  run zaro --no-color webhook add "$URL/ok" --name ops --events 'deploy, crash' --header 'x-api-key: a:b' \
    --header 'X-Trace: 1,X-Other: 2' --secret topsecret
  assert_success
  assert_output "✓ Webhook \"ops\" added
  URL:    $URL/ok
  Events: deploy, crash
  Format: json"
  assert_equal "$(stat -c %a $FILE)" 640
  assert [ ! -L $FILE ]
  assert_equal "$(cat /run/elsewhere.yaml)" 'hooks: []'
  assert_equal "$(cat $FILE)" "hooks:
    - name: ops
      url: $URL/ok
      events:
        - deploy
        - crash
      headers:
        X-Other: \"2\"
        X-Trace: \"1\"
        x-api-key: a:b
      secret: topsecret
      format: json
      enabled: true"
  long50="http://127.0.0.1:8099/$(printf 'p%.0s' {1..28})"
  zaro webhook add "$long50" --name fifty --events '*' >/dev/null
  zaro webhook add "${long50}q" --name fiftyone --events crash --format slack >/dev/null
  run zaro --no-color webhook list
  assert_line "fifty     $long50  *             json    yes"
  assert_line "fiftyone  ${long50:0:47}...  crash         slack   yes"

  sum=$(sha256sum $FILE)
  run zaro webhook add "$URL/x" --name ops --events crash
  assert_failure 1
  assert_line 'Error: webhook: hook "ops" already exists'
  # A line break in a header would add a header line of its own to every delivery.
  run zaro webhook add "$URL/x" --name evil --events crash --header $'X-A: b\r\nX-Injected: 1'
  assert_failure 1
  assert_line --partial 'Error: webhook: header "X-A" holds a line break'
  assert_equal "$(sha256sum $FILE)" "$sum"
  run zaro webhook add "$URL/x" --events crash
  assert_line 'Error: --name is required'
  run zaro webhook add "$URL/x" --name n
  assert_line 'Error: --events is required (e.g., deploy,crash,health)'

  run zaro --no-color webhook rm fifty
  assert_output '✓ Webhook "fifty" removed'
  run zaro webhook remove fifty
  assert_failure 1
  assert_line 'Error: webhook: hook "fifty" not found'
  run zaro webhook list -o json
  jq -e 'map(.name) == ["ops","fiftyone"]' <<<"$output"
}

@test "webhook add: 30 parallel runs keep every hook" {
  for i in $(seq 1 30); do zaro webhook add "$URL/ok" --name "h$i" --events deploy >/dev/null & done
  wait
  run zaro webhook list -o json
  assert_success
  assert_equal "$(jq -r 'map(.name) | sort | join(" ")' <<<"$output")" "$(printf 'h%s\n' $(seq 1 30) | sort | paste -sd ' ')"
}

@test "webhook test: the signed JSON payload, custom headers, the Slack text; a refused delivery fails" {
  zaro webhook add "$URL/ok" --name ops --events crash --header 'x-api-key: k1' --secret topsecret >/dev/null
  sed -i 's/enabled: true/enabled: false/' $FILE
  run zaro --no-color webhook test ops
  assert_success
  assert_output '⚡ Sending test notification to "ops"...
✓ Test notification sent'
  jq -e --arg h "$(hostname)" '.path == "/ok" and .sig_ok == true and .headers["X-Api-Key"] == "k1"
      and .headers["User-Agent"] == "Zaro-Webhook/1.0" and .headers["Content-Type"] == "application/json"
      and (.body | fromjson | keys_unsorted == ["event","timestamp","hostname","workload","message"])
      and (.body | fromjson | .event == "deploy" and .workload == "test-workload" and .hostname == $h
           and .message == "This is a test notification from Zaro" and (.timestamp | test("^[0-9-]+T[0-9:]+Z$")))' $LOG

  : >$LOG
  zaro webhook add "$URL/slack" --name chat --events deploy --format slack >/dev/null
  zaro webhook test chat >/dev/null
  jq -e --arg h "$(hostname)" '(.headers | has("X-Zaro-Signature-256") | not) and (.body | fromjson | .text |
      test("^🚀 \\*\\[deploy\\]\\* This is a test notification from Zaro\n• Workload: `test-workload`\n• Host: `" + $h + "`\n• Time: [0-9-]+T[0-9:]+Z$"))' $LOG

  zaro webhook add "$URL/status/404" --name gone --events deploy >/dev/null
  : >$LOG
  run zaro webhook test gone
  assert_failure 1
  assert_line 'Error: webhook: gone returned HTTP 404'
  refute_line --partial 'Test notification sent'
  assert_equal "$(wc -l <$LOG)" 1
  run zaro webhook test nobody
  assert_line 'Error: webhook "nobody" not found'
}

@test "webhook test (slow): a failing endpoint gets three attempts, 2 s and 4 s apart" {
  zaro webhook add "$URL/status/503" --name busy --events deploy >/dev/null
  run zaro webhook test busy
  assert_failure 1
  assert_line 'Error: webhook: busy returned HTTP 503'
  assert_equal "$(wc -l <$LOG)" 3
  jq -se '(.[1].time - .[0].time) >= 1.9 and (.[1].time - .[0].time) < 3.5
          and (.[2].time - .[1].time) >= 3.9 and (.[2].time - .[1].time) < 6' $LOG

  zaro webhook add http://127.0.0.1:1/ --name down --events deploy >/dev/null
  run zaro webhook test down
  assert_failure 1
  assert_line --regexp '^Error: webhook: failed to send to down after 3 attempts: .*'
}

@test "webhook: a torn file fails to parse and stays byte-identical" {
  zaro webhook add "$URL/a" --name a --events deploy,crash >/dev/null
  zaro webhook add "$URL/b" --name b --events crash --format slack >/dev/null
  # The last line cut short: still YAML, but not the file the program wrote.
  head -c -10 $FILE >/run/torn.yaml
  assert_equal "$(tail -n 1 /run/torn.yaml)" '      enab'
  cp /run/torn.yaml $FILE
  for cmd in "add $URL/c --name c --events x" "remove a" "list"; do
    run zaro webhook $cmd
    assert_failure 1
    assert_line --regexp '^Error: webhook: parse config: hook "b": enabled: expected true or false$'
    cmp $FILE /run/torn.yaml
  done
}

@test "webhook: header names are HTTP tokens, at add and before a delivery" {
  run zaro webhook add "$URL/x" --name bad --events crash --header 'X Bad Name: v'
  assert_failure 1
  assert_line --partial 'Error: webhook: header name "X Bad Name" is not an HTTP token'
  assert [ ! -e $FILE ]
  # Written into the file by hand, the same header stops the delivery before anything is sent.
  zaro webhook add "$URL/ok" --name ok --events crash >/dev/null
  sed -i 's/      format: json/      headers:\n        X Bad Name: v\n      format: json/' $FILE
  run zaro webhook test ok
  assert_failure 1
  assert_line --partial 'Error: webhook: header name "X Bad Name" is not an HTTP token'
  assert_equal "$(wc -l <$LOG)" 0
}

@test "webhook: a redirect is a failed delivery naming its Location, never followed" {
  # A redirect would carry the body and its signature elsewhere: one request, and a failure naming the place.
  for code in 301 307 308; do
    : >$LOG
    zaro webhook add "$URL/redirect/$code" --name "moved$code" --events crash --secret topsecret >/dev/null
    run zaro webhook test "moved$code"
    assert_failure 1
    assert_line "Error: webhook: moved$code returned HTTP $code (redirect to $URL/elsewhere, not followed)"
    assert_equal "$(jq -r .path $LOG)" "/redirect/$code"
  done
}

@test "webhook: a 2xx status ends the delivery, whatever the body does after it" {
  # The endpoint answers 200 at once and then trickles its body for a minute.
  zaro webhook add "$URL/slow-body" --name slow --events deploy >/dev/null
  run zaro webhook test slow
  assert_success
  assert_equal "$(wc -l <$LOG)" 1
}
