# sandbox: plain
load helpers
load ../fixtures/cdn/lib
bats_require_minimum_version 1.5.0

OBJ=/var/lib/zaro/cas/objects
REFS=/var/lib/zaro/cas/refs
ENC=/etc/zaro/encryption

setup_file() {
  start_cdn
  write_cdn_config
}

teardown_file() {
  stop_cdn
}

rule() { printf '─%.0s' $(seq 60); }

# Empties the local store, keeping its directories.
clear_store() { rm -rf "${OBJ:?}"/* "${OBJ:?}"/.[!.]* "${REFS:?}"/* 2>/dev/null || true; }

# The object names of the store, sorted.
objects() { ls -A "$OBJ" | sort; }

@test "keys: status and list with no keys, and init refused for a non-root user" {
  run zaro security keys status --no-color
  assert_success
  assert_output "$(printf '⚡ Encryption Key Status\n%s\n\n  AGE binary:         ✓ installed (1.1.1)\n\n  cdn:                 ✗ not configured\n  master-recovery:     ✗ not configured\n  user-byok:           ✗ not configured\n\n  Encryption ready:   ✗ — run: zaro security keys init' "$(rule)")"
  run zaro security keys list
  assert_output "$(printf '\e[1mNAME             TYPE       STATUS   PUBLIC KEY\e[0m\ncdn              identity   \e[31mmissing\e[0m  —\nmaster-recovery  recipient  \e[31mmissing\e[0m  —\nuser-byok        recipient  \e[31mmissing\e[0m  —')"
  run setpriv --reuid=4242 --regid=4242 --clear-groups -- "$ZARO" security keys init
  assert_failure 1
  assert [ ! -e $ENC/cdn.key ]
}

@test "keys init: a failed age-keygen leaves nothing that blocks the next init" {
  printf '#!/bin/sh\necho "not a key"\necho "age-keygen: out of entropy" >&2\nexit 1\n' >/usr/local/bin/age-keygen
  chmod 755 /usr/local/bin/age-keygen
  run zaro security keys init --no-color
  rm /usr/local/bin/age-keygen
  assert_failure 1
  assert_line 'Error: key generation failed: age-keygen: age-keygen: out of entropy'
  run ls -A $ENC
  assert_output '.lock'
}

@test "keys init: makes the pair once, rebuilds a lost cdn.pub, never replaces cdn.key" {
  run zaro security keys init --no-color
  assert_success
  pub=$(cat $ENC/cdn.pub)
  [[ $pub == age1* ]]
  assert_output "$(printf '⚡ Generating CDN Encryption Keys\n\n  ✓ CDN encryption key generated.\n\n  Public key:  %s\n  Private key: /etc/zaro/encryption/cdn.key\n  Public file: /etc/zaro/encryption/cdn.pub\n\n  ⚠  Back up the private key! If lost, encrypted CDN blobs cannot be decrypted.\n  Consider also setting a master recovery key: zaro security keys set-recovery' "$pub")"
  refute_output --partial AGE-SECRET-KEY
  assert_equal "$(stat -c %a $ENC $ENC/cdn.key $ENC/cdn.pub | tr '\n' ' ')" '700 600 644 '
  grep -q "^# public key: $pub\$" $ENC/cdn.key
  sum=$(sha256sum $ENC/cdn.key)

  run zaro security keys init --no-color
  assert_success
  assert_output "$(printf '⚡ CDN Encryption Keys\n\n  Keys already exist. Public key:\n  %s\n\n  To regenerate, remove /etc/zaro/encryption/cdn.key and re-run.' "$pub")"

  for broken in remove empty; do
    if [ $broken = remove ]; then rm $ENC/cdn.pub; else : >$ENC/cdn.pub; fi
    run zaro security keys init --no-color
    assert_success
    assert_line '  ✓ Public key file rebuilt from the private key. Public key:'
    assert_equal "$(cat $ENC/cdn.pub)" "$pub"
    assert_equal "$(sha256sum $ENC/cdn.key)" "$sum"
  done
}

@test "keys import and set-recovery, then status and list with all three keys" {
  age-keygen -o /run/recovery.key 2>/dev/null
  grep 'public key:' /run/recovery.key | awk '{print $4}' >/run/recovery.pub
  age-keygen -o /run/user.key 2>/dev/null
  { echo; grep 'public key:' /run/user.key | awk '{print "  " $4 "  "}'; } >/run/user.pub
  user=$(grep 'public key:' /run/user.key | awk '{print $4}')
  rec=$(cat /run/recovery.pub)
  cdn=$(cat $ENC/cdn.pub)

  run zaro security keys import /run/user.key
  assert_failure 1
  assert_line --partial 'Error: invalid AGE public key: must start with '"'age1'"' (got "# created: '
  run zaro security keys import /run/none.pub
  assert_line 'Error: public key file not found: /run/none.pub'
  run zaro security keys import /run/user.pub --no-color
  assert_success
  assert_output "$(printf '⚡ BYOK Key Imported\n\n  ✓  User public key imported.\n  Public key: %s\n\n  CDN blobs will now be encrypted to 3 recipients:\n    1. Your key (BYOK)\n    2. Platform CDN key\n    3. Master recovery key' "$user")"
  assert_equal "$(cat $ENC/user.pub)" "$user"
  run zaro security keys set-recovery /run/recovery.pub --no-color
  assert_success
  assert_output "$(printf '⚡ Master Recovery Key Set\n\n  ✓  Master recovery public key installed.\n  File: /etc/zaro/encryption/master-recovery.pub\n\n  ⚠  Keep the private key OFFLINE. Store in HSM or secure backup.')"
  assert_equal "$(stat -c %a $ENC/user.pub $ENC/master-recovery.pub | tr '\n' ' ')" '644 644 '

  s50() { printf '%s...%s' "${1:0:20}" "${1: -10}"; }
  run zaro security keys status --no-color
  assert_output "$(printf '⚡ Encryption Key Status\n%s\n\n  AGE binary:         ✓ installed (1.1.1)\n\n  cdn:                 ✓ configured\n                       %s\n  master-recovery:     ✓ configured\n                       %s\n  user-byok:           ✓ configured\n                       %s\n\n  Encryption ready:   ✓ (3 recipient(s))' "$(rule)" "$(s50 "$cdn")" "$(s50 "$rec")" "$(s50 "$user")")"
  run zaro security keys status
  assert_line --partial $'\e[32m✓ configured\e[0m'
  s40() { printf '%s...%s' "${1:0:20}" "${1: -8}"; }
  run zaro security keys list --no-color
  assert_output "$(printf 'NAME             TYPE       STATUS      PUBLIC KEY\ncdn              identity   configured  %s\nmaster-recovery  recipient  configured  %s\nuser-byok        recipient  configured  %s' "$(s40 "$cdn")" "$(s40 "$rec")" "$(s40 "$user")")"
  run zaro security keys list -o json --no-color
  assert_output --partial '"status": "configured"'
}
