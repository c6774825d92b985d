# sandbox: plain
# The access gate as real non-root users see it. The users and groups live in
# private copies of /etc/passwd and /etc/group bound over the originals inside
# the sandbox's own mount namespace.
load helpers

setup_file() {
  if ! grep -q '^alice:' /etc/passwd; then
    mkdir -p /run/rbac-users
    cp /etc/passwd /etc/group /run/rbac-users/
    cat >>/run/rbac-users/passwd <<'USERS'
alice:x:2001:2001::/nonexistent:/usr/sbin/nologin
bob:x:2002:2100::/nonexistent:/usr/sbin/nologin
carol:x:2003:2003::/nonexistent:/usr/sbin/nologin
dave:x:2004:2004::/nonexistent:/usr/sbin/nologin
USERS
    cat >>/run/rbac-users/group <<'GROUPS'
alice:x:2001:
carol:x:2003:
dave:x:2004:
devs:x:2100:
ops:x:2200:carol
GROUPS
    mount --bind /run/rbac-users/passwd /etc/passwd
    mount --bind /run/rbac-users/group /etc/group
  fi
}

setup() {
  rm -rf /etc/zaro/rbac
}

# as USER COMMAND...: runs COMMAND with the user's real and effective ids,
# primary group and supplementary groups.
as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
}

# Lets the test users read the store, as an admin would through a group.
share_store() {
  chmod 0755 /etc/zaro/rbac
  chmod 0644 /etc/zaro/rbac/*.yaml
}

refusal_not_configured() {
  printf '%s\n' \
    'rbac: access denied — RBAC is not configured and you are not root' \
    '  Privileged operations require authorization. Either:' \
    '    • run as root (sudo zaro ...) for single-operator/standalone use, or' \
    '    • initialize RBAC and assign yourself a role:' \
    "        sudo zaro rbac init && sudo zaro rbac user assign $1 admin"
}

@test "without bindings.yaml a user is refused, whatever the environment says" {
  run as alice env USER=root LOGNAME=root SUDO_USER=root "$ZARO" container create web
  assert_failure 1
  assert_output --partial "Error: $(refusal_not_configured alice)"
  # Reported twice: after "Error:" and alone at the end.
  assert_equal "$(tail -n 5 <<<"$output")" "$(refusal_not_configured alice)"
}

@test "a store the user may not search counts as not configured" {
  "$ZARO" rbac init
  "$ZARO" rbac user assign alice admin
  run as alice "$ZARO" rbac role create ci --permissions deploy.*
  assert_failure 1
  assert_output --partial "$(refusal_not_configured alice)"
}

@test "a user without a binding is refused" {
  "$ZARO" rbac init
  "$ZARO" rbac user assign bob viewer
  share_store
  run as dave "$ZARO" container delete web
  assert_failure 1
  assert_output --partial 'Error: rbac: access denied — user "dave" has no assigned roles
  Ask an admin to run: zaro rbac user assign dave <role>'
}

@test "a user binding allows what its role grants and nothing more" {
  "$ZARO" rbac user assign alice operator
  share_store
  # containers.delete comes from operator's containers.*: the gate lets it through.
  run as alice "$ZARO" container delete ghost
  refute_output --partial 'access denied'
  run as alice "$ZARO" rbac init
  assert_failure 1
  assert_output --partial 'Error: rbac: access denied — user "alice" lacks permission "admin.required"
  Current roles: operator'
}

@test "a store shared through a group stays shared after assign and revoke" {
  "$ZARO" rbac init
  chgrp devs /etc/zaro/rbac /etc/zaro/rbac/roles.yaml /etc/zaro/rbac/bindings.yaml
  "$ZARO" rbac user assign bob deployer
  "$ZARO" rbac user assign alice viewer
  "$ZARO" rbac user revoke alice viewer
  "$ZARO" rbac role create starter --permissions containers.start
  run stat -c '%U:%G %a' /etc/zaro/rbac/roles.yaml /etc/zaro/rbac/bindings.yaml
  assert_output 'root:devs 640
root:devs 640'
  # bob reads the store through devs, his primary group.
  run as bob "$ZARO" container restart web
  refute_output --partial 'access denied'
}

@test "a group binding applies through a supplementary and a primary group" {
  "$ZARO" rbac role create starter --permissions containers.start,containers.stop
  "$ZARO" rbac user assign --group ops starter
  "$ZARO" rbac user assign --group devs deployer
  share_store
  # carol is a member of ops.
  run as carol "$ZARO" container start web
  refute_output --partial 'access denied'
  run as carol "$ZARO" container create web
  assert_failure 1
  assert_output --partial 'user "carol" lacks permission "containers.create"
  Current roles: starter'
  # devs is bob's primary group.
  run as bob "$ZARO" container restart web
  refute_output --partial 'access denied'
  run as bob "$ZARO" vm start win
  assert_failure 1
  assert_output --partial 'user "bob" lacks permission "vms.start"'
  # alice is in neither group.
  run as alice "$ZARO" container start web
  assert_output --partial 'user "alice" has no assigned roles'
}

@test "wildcard roles: a prefix pattern and \"*\"" {
  "$ZARO" rbac role create vm-admin --permissions 'vms.*'
  "$ZARO" rbac user assign alice vm-admin
  "$ZARO" rbac user assign bob admin
  share_store
  run as alice "$ZARO" vm start win
  refute_output --partial 'access denied'
  run as alice "$ZARO" container create web
  assert_output --partial 'user "alice" lacks permission "containers.create"'
  # "*" grants admin.required: the gate passes and the command's own root check refuses.
  run as bob "$ZARO" rbac role create ci --permissions deploy.*
  assert_failure 1
  assert_output --partial 'Error: this command requires root privileges. Run with: sudo zaro ...'
  refute_output --partial 'access denied'
}

@test "admin.required is granted only by \"*\", in the gate and in rbac check alike" {
  "$ZARO" rbac role create almost --permissions 'admin.required,admin.*'
  "$ZARO" rbac user assign alice almost
  share_store
  run as alice "$ZARO" rbac user assign alice admin
  assert_failure 1
  assert_output --partial 'user "alice" lacks permission "admin.required"'
  run as alice "$ZARO" --no-color rbac check alice admin.required
  assert_failure 1
  assert_line --index 0 '✗ User "alice" does NOT have permission "admin.required"'
  assert_line --index 1 '  Current roles: almost'
  run "$ZARO" --no-color rbac check alice admin.anything
  assert_success
  assert_output '✓ User "alice" has permission "admin.anything" (via role "almost", wildcard "admin.*")'
}

@test "read-only commands pass for everybody, with or without a store" {
  for user in alice dave nobody; do
    run as "$user" "$ZARO" --no-color rbac role list
    assert_success
    assert_output --partial '4 roles total'
    run as "$user" "$ZARO" rbac user list
    assert_success
    assert_output 'No role bindings configured.
Run: zaro rbac user assign <user> <role>'
    run as "$user" "$ZARO" help
    assert_success
  done
  "$ZARO" rbac user assign bob viewer
  share_store
  run as dave "$ZARO" --no-color rbac user show bob
  assert_success
  assert_line --index 0 'User: bob'
  assert_line --index 1 'Roles: viewer'
  # rbac check answers (no) without the gate standing in the way.
  run as dave "$ZARO" --no-color rbac check dave containers.list
  assert_failure 1
  assert_line --index 0 '✗ User "dave" does NOT have permission "containers.list"'
  refute_output --partial 'rbac: access denied'
}

@test "root passes without reading the store" {
  mkdir -p /etc/zaro/rbac
  printf 'bindings: [\n' >/etc/zaro/rbac/bindings.yaml
  printf 'roles: [\n' >/etc/zaro/rbac/roles.yaml
  run "$ZARO" --no-color rbac init
  assert_success
  assert_line --index 0 '✓ RBAC initialized at /etc/zaro/rbac'
  # init keeps files that already hold something.
  assert_line '  Kept existing /etc/zaro/rbac/roles.yaml (not overwritten)'
  assert_line '  Kept existing /etc/zaro/rbac/bindings.yaml (not overwritten)'
  assert_equal "$(cat /etc/zaro/rbac/bindings.yaml)" 'bindings: ['
}

@test "a uid without an account is \"unknown\" and borrows no binding of that name" {
  run setpriv --reuid=4242 --regid=4242 --clear-groups -- "$ZARO" container create web
  assert_failure 1
  assert_output --partial "$(refusal_not_configured unknown)"
  "$ZARO" rbac user assign unknown admin
  share_store
  run setpriv --reuid=4242 --regid=4242 --clear-groups -- "$ZARO" container create web
  assert_failure 1
  assert_output --partial 'Error: rbac: access denied — user "unknown" has no assigned roles'
}
