# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

DIR=/etc/zaro/secrets
KEY=/etc/zaro/encryption/cdn.key

setup_file() {
  zaro security keys init >/dev/null
}

setup() {
  rm -rf $DIR
}

@test "secret create: an argument, a pipe with CRLF lines, a terminal; stored with age to the node's key" {
  run zaro --no-color secret create db-password 's3cr3t value'
  assert_success
  assert_output '  ✓  Secret "db-password" created (12 bytes).'
  assert_equal "$(stat -c %a $DIR $DIR/db-password.age $DIR/metadata.json | tr '\n' ' ')" '700 600 600 '
  assert_equal "$(age -d -i $KEY $DIR/db-password.age)" 's3cr3t value'
  refute grep -q 's3cr3t' $DIR/db-password.age $DIR/metadata.json

  # CR LF and LF line ends, no final line end kept; a line far beyond 64 KiB is kept whole.
  long=$(head -c 100000 /dev/zero | tr '\0' 'x')
  run zaro --no-color secret create multi < <(printf 'one\r\ntwo\n%s\n' "$long")
  assert_output "  ✓  Secret \"multi\" created ($((8 + 100000)) bytes)."
  age -d -i $KEY $DIR/multi.age >/run/multi.out
  cmp /run/multi.out <(printf 'one\ntwo\n%s' "$long")

  # A terminal: the prompt, no echo of what is typed; get adds a line end there only.
  run script -qec "zaro --no-color secret create typed" /dev/null < <(sleep 1; echo hunter2)
  assert_success
  assert_output --partial 'Enter secret value for "typed": '
  assert_output --partial 'Secret "typed" created (7 bytes).'
  refute_output --partial hunter2
  zaro secret get typed >/run/typed.out
  cmp /run/typed.out <(printf hunter2)
  script -qec "zaro secret get typed" /dev/null </dev/null >/run/tty.out
  assert_equal "$(od -An -c /run/tty.out | tr -s ' ')" ' h u n t e r 2 \r \n'

  created=$(jq -r '.secrets[] | select(.name == "typed") | .created_at' $DIR/metadata.json)
  run zaro --no-color secret create typed longer-value
  assert_output '  ✓  Secret "typed" updated (12 bytes).'
  jq -e --arg c "$created" '.secrets[] | select(.name == "typed") | .created_at == $c and .updated_at != $c and .size == 12' $DIR/metadata.json

  run zaro secret create empty ''
  assert_failure 1
  assert_line 'Error: secret value cannot be empty'
  assert [ ! -e $DIR/empty.age ]
  run zaro secret create Bad value
  assert_line 'Error: secret name "Bad" contains invalid character "B" (allowed: a-z, 0-9, -, ., _)'
}

@test "secret list, inject and delete" {
  run zaro secret list
  assert_output '  No secrets stored.
  Create one with: zaro secret create <name> <value>'
  # A link at a value's path is replaced, never written through.
  mkdir -m 700 -p $DIR
  echo keep >/run/victim
  ln -s /run/victim $DIR/db-password.age
  zaro secret create db-password pw >/dev/null
  assert_equal "$(cat /run/victim)" keep
  assert [ ! -L $DIR/db-password.age ]
  zaro secret create api.key k >/dev/null
  run zaro --no-color secret list
  assert_line --regexp '^api\.key      1 B   [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  [0-9-]+ [0-9:]+$'
  assert_line '  2 secret(s)'
  run zaro secret list -o json
  # The table's rows as JSON, then the count line.
  assert_equal "${lines[-1]}" '  2 secret(s)'
  head -n -2 <<<"$output" | jq -e 'map(.name) == ["api.key","db-password"] and .[1].size == "2 B"'

  run zaro --no-color secret inject web db-password
  assert_output '  ✓  Secret "db-password" → container "web" as env $DB_PASSWORD'
  run zaro --no-color secret inject web db-password
  assert_success
  run zaro --no-color secret inject web api.key --as-env K --as-file /run/k
  assert_output '  ✓  Secret "api.key" → container "web" as file /run/k'
  zaro secret inject db db-password --as-env PW >/dev/null
  jq -e '.injections == [
      {"secret_name":"db-password","container_name":"web","mode":"env","env_var":"DB_PASSWORD"},
      {"secret_name":"api.key","container_name":"web","mode":"file","file_path":"/run/k"},
      {"secret_name":"db-password","container_name":"db","mode":"env","env_var":"PW"}]' $DIR/metadata.json
  rm $DIR/api.key.age
  run zaro secret inject web api.key
  assert_failure 1
  assert_line 'Error: secret "api.key" not found'

  run zaro --no-color secret delete db-password
  assert_output '  ✓  Secret "db-password" deleted.'
  jq -e '.injections == [{"secret_name":"api.key","container_name":"web","mode":"file","file_path":"/run/k"}]
         and (.secrets | map(.name)) == ["api.key"]' $DIR/metadata.json
  before=$(sha256sum $DIR/metadata.json)
  run zaro secret delete db-password
  assert_failure 1
  assert_line 'Error: secret "db-password" not found'
  assert_equal "$(sha256sum $DIR/metadata.json)" "$before"
  zaro secret create last v >/dev/null
  zaro secret delete last >/dev/null
  rm $DIR/metadata.json
  zaro secret create solo v >/dev/null
  zaro secret delete solo >/dev/null
  jq -e '.secrets == null' $DIR/metadata.json
}

@test "secret: a metadata file that cannot be parsed stops create and inject and keeps every row" {
  zaro secret create keep v >/dev/null
  printf '{"secrets": [{"name": "keep", "size": 1}' >$DIR/metadata.json
  sum=$(sha256sum $DIR/metadata.json)
  run zaro secret create other v
  assert_failure 1
  assert_line --partial 'Error: parse secrets metadata: '
  assert [ ! -e $DIR/other.age ]
  run zaro secret inject web keep
  assert_failure 1
  assert_line --partial 'Error: parse secrets metadata: '
  assert_equal "$(sha256sum $DIR/metadata.json)" "$sum"
  # list treats it as empty; delete still removes the value.
  run zaro secret list
  assert_line '  No secrets stored.'
  run zaro secret delete keep
  assert_success
}

@test "secret create: 30 parallel runs keep every row" {
  for i in $(seq 1 30); do zaro secret create "s$i" "value-$i" >/dev/null & done
  wait
  assert_equal "$(jq '.secrets | length' $DIR/metadata.json)" 30
  assert_equal "$(ls $DIR/*.age | wc -l)" 30
  assert_equal "$(zaro secret get s17)" value-17
}

@test "secret names leave room for the temporary file: 239 bytes work end to end, 240 are refused by the rule" {
  name=$(printf 'a%.0s' {1..239})
  run zaro --no-color secret create "$name" v
  assert_success
  assert_equal "$(zaro secret get "$name")" v
  run zaro --no-color secret delete "$name"
  assert_success
  for n in 240 253; do
    run zaro secret create "$(printf 'a%.0s' $(seq "$n"))" v
    assert_failure 1
    assert_line 'Error: secret name too long (max 239 characters, so that its file and the temporary file written before it fit the 255-byte limit of a file name)'
  done
  assert_equal "$(ls -A $DIR | grep -v '^\.metadata\.lock$' | tr '\n' ' ')" 'metadata.json '
}
