# sandbox: plain
load helpers
bats_require_minimum_version 1.5.0

# Every file the program reads is read through one capped reader: a FIFO at
# a stored file's place is refused at once instead of waiting for a writer,
# and a file past its cap is refused before it is read.
@test "stored files that are no regular file or too large are refused, never waited on" {
  mkdir -p /etc/zaro/rbac /etc/zaro/ingress /etc/zaro/secrets
  local cases=(
    "/etc/zaro/config.yaml|zaro config show|Error: failed to read config: read /etc/zaro/config.yaml: not a regular file"
    "/etc/zaro/webhooks.yaml|zaro webhook list|Error: webhook: read config: read /etc/zaro/webhooks.yaml: not a regular file"
    "/var/lib/zaro/workload-state.json|zaro workload list|Error: failed to read workload state: read /var/lib/zaro/workload-state.json: not a regular file"
    "/etc/zaro/rbac/roles.yaml|zaro rbac role list|Error: rbac: read roles: read /etc/zaro/rbac/roles.yaml: not a regular file"
    "/run/hmac.key|zaro audit verify --key /run/hmac.key|Error: failed to read HMAC key: read /run/hmac.key: not a regular file"
    "/etc/zaro/ingress/routes.json|zaro ingress list|Error: failed to load routes: read /etc/zaro/ingress/routes.json: not a regular file"
    # Lists that read as empty when their file cannot be read still answer.
    "/etc/zaro/secrets/metadata.json|zaro secret list|"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r path cmd want <<<"$c"
    mkfifo "$path"
    run timeout 10 $cmd
    rm -f "$path"
    if [[ -n $want ]]; then
      assert_failure 1
      assert_line --index 0 "$want"
    else
      assert_success
    fi
  done

  head -c 1048577 /dev/zero | tr '\0' '#' >/etc/zaro/config.yaml
  run zaro config show
  assert_failure 1
  assert_line --index 0 "Error: failed to read config: read /etc/zaro/config.yaml: larger than 1048576 bytes"
  rm /etc/zaro/config.yaml
}
