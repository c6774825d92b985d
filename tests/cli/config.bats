# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

setup() {
  rm -f /etc/zaro/config.yaml
}

@test "config show without a file explains the default" {
  run zaro config show
  assert_success
  assert_output "$(printf 'No configuration file found at /etc/zaro/config.yaml\nUsing defaults. Create with: zaro config reset')"
  run zaro config get runtime.base_dir
  assert_failure 1
  assert_line --index 0 "Error: failed to read config: open /etc/zaro/config.yaml: no such file or directory"
}

@test "config reset writes the template, privately and whole" {
  run zaro config reset
  assert_success
  assert_output "Default configuration written to /etc/zaro/config.yaml"
  assert_equal "$(stat -c %a /etc/zaro/config.yaml)" "600"
  assert_equal "$(wc -c </etc/zaro/config.yaml)" "467"
  run zaro config show
  assert_line --index 0 "# Configuration: /etc/zaro/config.yaml"
  assert_line --index 1 "# Zaro Platform Configuration"
}

@test "config get prints values in their plain form" {
  zaro config reset >/dev/null
  run zaro config get network.dns
  assert_output "network.dns: [8.8.8.8 8.8.4.4]"
  run zaro config get network
  assert_output "network: map[bridge_name:zarobr0 dns:[8.8.8.8 8.8.4.4] enable_nat:true subnet:10.42.0.0/16]"
  run zaro config get runtime.default_cpus
  assert_output "runtime.default_cpus: 1"
  run zaro config get network.missing
  assert_failure 1
  assert_line --index 0 "Error: key not found: network.missing"
}

@test "config set rewrites sorted with four-space indent and stores text" {
  zaro config reset >/dev/null
  run zaro config set runtime.default_cpus 2
  assert_success
  assert_output "Set runtime.default_cpus = 2"
  run zaro config get runtime.default_cpus
  assert_output "runtime.default_cpus: 2"
  ! grep -q '^#' /etc/zaro/config.yaml
  grep -q "^    default_cpus: \"2\"$" /etc/zaro/config.yaml
  # keys of every mapping in sorted order
  assert_equal "$(grep -v '^ ' /etc/zaro/config.yaml | tr -d ':' | tr '\n' ' ')" "logging network runtime security storage "
}

@test "config set replaces a text by a mapping and starts empty files fresh" {
  : >/etc/zaro/config.yaml
  zaro config set a y
  assert_equal "$(cat /etc/zaro/config.yaml)" "a: \"y\""
  zaro config set a.b.c x
  assert_equal "$(cat /etc/zaro/config.yaml)" "$(printf 'a:\n    b:\n        c: x')"
}

@test "config validate" {
  : >/etc/zaro/config.yaml
  run zaro --no-color config validate
  assert_success
  assert_output "✓ Configuration is valid (/etc/zaro/config.yaml)"
  printf -- '- a\n- b\n' >/etc/zaro/config.yaml
  run zaro --no-color config validate
  assert_failure 1
  assert_line --index 0 --partial "✗ Configuration is invalid: "
  printf 'a: [\n' >/etc/zaro/config.yaml
  run zaro config validate
  assert_failure 1
}

@test "a repeated key is invalid, and set leaves such a file alone" {
  printf 'a:\n  b: 1\n  b: 2\n' >/etc/zaro/config.yaml
  run zaro --no-color config validate
  assert_failure 1
  assert_line --index 1 '  line 3: mapping key "b" already defined at line 2'
  run zaro config set a.c x
  assert_failure 1
  assert_line --index 0 --partial "Error: failed to parse config: yaml: unmarshal errors:"
  assert_equal "$(cat /etc/zaro/config.yaml)" "$(printf 'a:\n  b: 1\n  b: 2')"
}

@test "--config names another file, and /etc/zaro is still made" {
  rm -rf /etc/zaro/*
  rmdir /etc/zaro 2>/dev/null || true
  mkdir -p /run/cfgtest
  run zaro --config /run/cfgtest/c.yaml config reset
  assert_success
  assert_output "Default configuration written to /run/cfgtest/c.yaml"
  [ -d /etc/zaro ]
  run zaro --config /run/cfgtest/c.yaml config get storage.base_dir
  assert_output "storage.base_dir: /var/lib/zaro/storage"
}

@test "config edit runs \$EDITOR, or vi, with the path" {
  mkdir -p /run/bin
  printf '#!/bin/sh\necho "$0 $*" >/run/edited\n' >/run/bin/vi
  chmod +x /run/bin/vi
  cp /run/bin/vi /run/bin/myedit
  PATH=/run/bin:$PATH EDITOR= zaro config edit
  assert_equal "$(cat /run/edited)" "/run/bin/vi /etc/zaro/config.yaml"
  PATH=/run/bin:$PATH EDITOR=myedit zaro config edit
  assert_equal "$(cat /run/edited)" "/run/bin/myedit /etc/zaro/config.yaml"
}

@test "parallel config set runs lose no key" {
  zaro config reset >/dev/null
  for i in $(seq 1 30); do zaro config set "par.k$i" "v$i" >/dev/null & done
  wait
  run zaro config get par
  assert_success
  for i in $(seq 1 30); do assert_output --partial "k$i:v$i"; done
}

@test "an alias bomb is refused quickly, and set leaves the file alone" {
  {
    echo 'a: &a ["x","x","x","x","x","x","x","x","x"]'
    for i in b c d e f g h i; do
      prev=$(printf '%s' "abcdefgh" | cut -c$(( $(printf '%d' "'$i") - 97 )))
      echo "$i: &$i [*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev]"
    done
  } >/etc/zaro/config.yaml
  cp /etc/zaro/config.yaml /run/bomb.yaml
  run timeout 10 zaro config set x y
  assert_failure 1
  assert_output --partial "Error: failed to parse config: yaml: document contains excessive aliasing"
  cmp /etc/zaro/config.yaml /run/bomb.yaml
  run timeout 10 zaro config validate
  assert_failure 1
}

@test "config set refuses a key deeper than the reader takes, writing nothing" {
  zaro config reset >/dev/null
  cp /etc/zaro/config.yaml /run/before.yaml
  key=$(printf 'k.%.0s' $(seq 1 256))x
  run zaro config set "$key" v
  assert_failure 1
  assert_line --index 0 --partial "has 257 parts; at most 256 are allowed"
  cmp /etc/zaro/config.yaml /run/before.yaml
  key=$(printf 'k.%.0s' $(seq 1 255))x
  run zaro config set "$key" v
  assert_success
  run zaro config validate
  assert_success
}

@test "config set refuses what the file's readers would not take back, writing nothing" {
  zaro config reset >/dev/null
  cp /etc/zaro/config.yaml /run/before.yaml
  local cases=(
    $'k2\t\xff\xfe\tinvalid value for "k2": not valid UTF-8'
    $'k\xff\tv\tinvalid key "k\\xff": not valid UTF-8'
    $'gitops.run_timeout\tbanana\tinvalid setting gitops.run_timeout: "banana" (a duration of at least 1s, e.g. 10m)'
    $'gitops.low_speed_time\t500ms\tinvalid setting gitops.low_speed_time: "500ms" (a duration of at least 1s, e.g. 10m)'
    $'cdn.max_blob_size\tlots\tinvalid setting cdn.max_blob_size: "lots" (a size above zero, e.g. 100G)'
    $'cdn.max_blob_size\t0\tinvalid setting cdn.max_blob_size: "0" (a size above zero, e.g. 100G)'
  )
  local c key value want
  for c in "${cases[@]}"; do
    IFS=$'\t' read -r key value want <<<"$c"
    run zaro config set "$key" "$value"
    assert_failure 1
    assert_line --index 0 "Error: $want"
    cmp /etc/zaro/config.yaml /run/before.yaml
  done
  zaro config set gitops.run_timeout 30m
  zaro config set cdn.max_blob_size 100G
  zaro config set gitops.low_speed_time ''
  run zaro config get gitops.run_timeout
  assert_output 'gitops.run_timeout: 30m'

  # A file grown past what every reader takes would lock them all out.
  printf 'a: %s\n' "$(head -c 1048500 /dev/zero | tr '\0' x)" >/etc/zaro/config.yaml
  cp /etc/zaro/config.yaml /run/before.yaml
  run zaro config set b "$(head -c 100 /dev/zero | tr '\0' y)"
  assert_failure 1
  assert_line --index 0 --regexp '^Error: failed to write config: the file would be 10486[0-9]{2} bytes; at most 1048576 are read$'
  cmp /etc/zaro/config.yaml /run/before.yaml
  zaro config set b y
}

@test "rewrites keep the file's owner, group and mode, and write through a link" {
  zaro config reset >/dev/null
  chown nobody:nogroup /etc/zaro/config.yaml
  chmod 0640 /etc/zaro/config.yaml
  zaro config set a b >/dev/null
  assert_equal "$(stat -c '%U:%G %a' /etc/zaro/config.yaml)" "nobody:nogroup 640"
  zaro config reset >/dev/null
  assert_equal "$(stat -c '%U:%G %a' /etc/zaro/config.yaml)" "nobody:nogroup 640"

  mkdir -p /run/real
  rm -f /etc/zaro/config.yaml
  printf 'a: 1\n' >/run/real/config.yaml
  chmod 0644 /run/real/config.yaml
  ln -s /run/real/config.yaml /etc/zaro/config.yaml
  run zaro config set b c
  assert_success
  [ -L /etc/zaro/config.yaml ]
  assert_equal "$(cat /run/real/config.yaml)" "$(printf 'a: 1\nb: c')"
  assert_equal "$(stat -c %a /run/real/config.yaml)" "644"

  rm /etc/zaro/config.yaml
  ln -s /run/real/missing.yaml /etc/zaro/config.yaml
  run zaro config reset
  assert_failure 1
  assert_line --index 0 "Error: failed to write config: /etc/zaro/config.yaml is a symbolic link whose target cannot be resolved: no such file or directory"
  [ -L /etc/zaro/config.yaml ]
  rm /etc/zaro/config.yaml
}

@test "config set and reset give up on a lock another user holds at the command's deadline" {
  echo 'a: "1"' >/tmp/zc.yaml
  before=$(sha256sum /tmp/zc.yaml)
  # Another user takes the lock file first and holds it shared, in one
  # process, so killing that one lets it go.
  setpriv --reuid=65534 --regid=65534 --clear-groups -- bash -c \
    'exec 9>>/tmp/.zc.yaml.lock && flock -s 9 && touch /tmp/zc.held && exec sleep 120' >/dev/null 2>&1 &
  holder=$!
  wait_until 50 test -e /tmp/zc.held
  for cmd in "set a 2" "reset"; do
    run timeout 60 "$ZARO" --config /tmp/zc.yaml --timeout 2 config $cmd
    assert_failure 1
    assert_line --index 0 "Error: failed to write config: lock /tmp/.zc.yaml.lock: timed out: another process holds it"
    assert_equal "$(sha256sum /tmp/zc.yaml)" "$before"
  done
  kill "$holder"
  wait "$holder" || true
  run zaro --config /tmp/zc.yaml config set a 2
  assert_success
  rm -f /tmp/zc.yaml /tmp/.zc.yaml.lock /tmp/zc.held
}
