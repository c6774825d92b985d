# sandbox: plain
# The rbac commands run by root: the store files, their modes and every
# command's output.
load helpers

setup() {
  rm -rf /etc/zaro/rbac
}

@test "rbac init writes both templates, and a second init keeps what is there" {
  run "$ZARO" --no-color rbac init
  assert_success
  assert_output "✓ RBAC initialized at /etc/zaro/rbac

Next steps:
  1. Assign the admin role:   zaro rbac user assign root admin
  2. List available roles:    zaro rbac role list
  3. Create custom roles:     zaro rbac role create <name> --permissions <p1,p2>"
  assert_equal "$(stat -c %a /etc/zaro/rbac)" 750
  assert_equal "$(stat -c %a /etc/zaro/rbac/roles.yaml)" 640
  assert_equal "$(stat -c %a /etc/zaro/rbac/bindings.yaml)" 640
  assert_equal "$(tail -n 1 /etc/zaro/rbac/roles.yaml)" 'roles: []'
  assert_equal "$(tail -n 1 /etc/zaro/rbac/bindings.yaml)" 'bindings: []'

  "$ZARO" rbac role create ci --permissions 'deploy.*'
  "$ZARO" rbac user assign dovrel admin
  rm /etc/zaro/rbac/roles.yaml
  run "$ZARO" --no-color rbac init
  assert_success
  assert_line '  Kept existing /etc/zaro/rbac/bindings.yaml (not overwritten)'
  refute_output --partial 'roles.yaml (not'
  run "$ZARO" rbac user list
  assert_output --partial 'dovrel'
  # No temporary files are left behind; the lock file stays for the next change.
  run bash -c 'ls -A /etc/zaro/rbac | LC_ALL=C sort'
  assert_output '.lock
bindings.yaml
roles.yaml'
}

@test "rbac role list shows the built-in roles, cut to 60 bytes" {
  run "$ZARO" --no-color rbac role list
  assert_success
  assert_line --regexp '^admin +built-in +\* +Full access to all operations$'
  assert_line --regexp '^operator +built-in +containers\.\*, vms\.\*, services\.\*, deploy\.\*, compose\.\*, log\.\.\. +Manage'
  assert_line --index 5 '  4 roles total'
  run "$ZARO" -o json rbac role list
  assert_output --partial '"name": "viewer"'
}

@test "rbac role create, show and delete" {
  run "$ZARO" --no-color rbac role create ci-bot --permissions 'deploy.*, containers.list' --description 'CI/CD automation role'
  assert_success
  assert_output '✓ Role "ci-bot" created with 2 permissions'
  run "$ZARO" --no-color rbac role show ci-bot
  assert_success
  assert_output 'Role: ci-bot
Description: CI/CD automation role
Type: custom

Permissions:
  • deploy.*
  •  containers.list'
  run "$ZARO" --no-color rbac role create commas --permissions ,
  assert_output '✓ Role "commas" created with 2 permissions'
  run "$ZARO" rbac role create x
  assert_failure 1
  assert_output --partial 'Error: --permissions is required'
  run "$ZARO" rbac role create viewer --permissions a.b
  assert_failure 1
  assert_output --partial 'Error: rbac: cannot redefine built-in role "viewer"'
  run "$ZARO" --no-color rbac role delete ci-bot
  assert_output '✓ Role "ci-bot" deleted'
  run "$ZARO" rbac role delete admin
  assert_failure 1
  assert_output --partial 'Error: rbac: cannot delete built-in role "admin"'
  run "$ZARO" rbac role show ci-bot
  assert_failure 1
  assert_output --partial 'Error: rbac: role "ci-bot" not found'
}

@test "rbac user assign, list, show, revoke and check" {
  run "$ZARO" --no-color rbac user assign --group developers operator
  assert_output '✓ Assigned group "developers" → role "operator"'
  run "$ZARO" --no-color rbac user assign dovrel deployer
  assert_output '✓ Assigned user "dovrel" → role "deployer"'
  run "$ZARO" rbac user assign dovrel deployer
  assert_failure 1
  assert_output --partial 'Error: rbac: user "dovrel" is already assigned role "deployer"'
  run "$ZARO" rbac user assign dovrel ghost
  assert_failure 1
  assert_output --partial 'Error: rbac: role "ghost" not found'

  run "$ZARO" --no-color rbac user list
  assert_line --regexp '^SUBJECT +TYPE +ROLE$'
  assert_line --regexp '^developers +group +operator$'
  assert_line --regexp '^dovrel +user +deployer$'

  run "$ZARO" --no-color rbac user show dovrel
  assert_line --index 0 'User: dovrel'
  assert_line --index 1 'Roles: deployer'
  assert_line --index 2 'Effective Permissions:'
  assert_line --index 3 '  • deploy.*'
  run "$ZARO" rbac user show nobody-here
  assert_output 'User "nobody-here" has no assigned roles.'

  run "$ZARO" --no-color rbac check dovrel deploy.rolling
  assert_success
  assert_output '✓ User "dovrel" has permission "deploy.rolling" (via role "deployer", wildcard "deploy.*")'
  run "$ZARO" --no-color rbac check dovrel containers.stop
  assert_output '✓ User "dovrel" has permission "containers.stop" (via role "deployer")'
  run "$ZARO" --no-color rbac check nobody-here containers.list
  assert_failure 1
  assert_line --index 0 '✗ User "nobody-here" does NOT have permission "containers.list"'
  assert_line --index 1 '  Current roles: '

  run "$ZARO" rbac user revoke developers operator
  assert_failure 1
  assert_output --partial 'Error: rbac: binding not found for user "developers" → "operator"'
  run "$ZARO" --no-color rbac user revoke --group developers operator
  assert_output '✓ Revoked group "developers" from role "operator"'
  refute grep -q developers /etc/zaro/rbac/bindings.yaml
}

@test "parallel assigns and revokes all take effect" {
  for i in $(seq 1 30); do "$ZARO" rbac user assign "par$i" admin >/dev/null & done
  wait
  assert_equal "$("$ZARO" -o json rbac user list | grep -c '"subject": "par')" 30
  for i in $(seq 1 30); do "$ZARO" rbac user revoke "par$i" admin >/dev/null & done
  wait
  run "$ZARO" rbac user list
  refute_output --partial 'par'
  run "$ZARO" --no-color rbac check par7 admin.required
  assert_failure 1
}

@test "a store file that does not parse fails delete and revoke with its reason and is kept" {
  "$ZARO" rbac role create ci --permissions 'deploy.*'
  "$ZARO" rbac user assign dovrel ci
  for f in roles bindings; do printf '%s: [unclosed\n' "$f" >"/etc/zaro/rbac/$f.yaml"; done
  run "$ZARO" rbac role delete ci
  assert_failure 1
  assert_output --partial 'Error: rbac: parse roles: '
  run "$ZARO" rbac user revoke dovrel ci
  assert_failure 1
  assert_output --partial 'Error: rbac: parse bindings: '
  assert_equal "$(cat /etc/zaro/rbac/bindings.yaml)" 'bindings: [unclosed'
  assert_equal "$(cat /etc/zaro/rbac/roles.yaml)" 'roles: [unclosed'
}
