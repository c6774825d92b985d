# sandbox: systemd
load helpers

# Two namespaces, a (10.1.0.2) and b (10.2.0.2), each joined to the sandbox by
# a veth pair, so traffic between them is forwarded through the sandbox's chain.
setup_file() {
  ip netns add a
  ip netns add b
  ip link add va type veth peer name va0 netns a
  ip link add vb type veth peer name vb0 netns b
  ip addr add 10.1.0.1/24 dev va
  ip addr add 10.2.0.1/24 dev vb
  ip link set va up
  ip link set vb up
  ip -n a addr add 10.1.0.2/24 dev va0
  ip -n b addr add 10.2.0.2/24 dev vb0
  local ns
  for ns in a b; do
    ip -n $ns link set lo up
    ip -n $ns link set v${ns}0 up
  done
  ip -n a route add default via 10.1.0.1
  ip -n b route add default via 10.2.0.1
  echo 1 >/proc/sys/net/ipv4/ip_forward
}

teardown() {
  [[ -f $BATS_TEST_TMPDIR/server.pid ]] && kill "$(cat "$BATS_TEST_TMPDIR/server.pid")" 2>/dev/null || true
  nft delete table inet zaro 2>/dev/null || true
  mountpoint -q /etc/zaro && umount /etc/zaro
  rm -f /etc/zaro/firewall-rules.json /etc/zaro/network-policies.json
  local l
  for l in lab lab2 br1 hv0; do ip link del dev "$l" 2>/dev/null || true; done
}

# The rules of the chain, one per line, as nft lists them, without the tag
# that names each rule's record.
chain_rules() {
  nft list chain inet zaro forward | sed -n 's/^\t\t//p' | grep -v '^type ' | sed 's/ comment "zaro-rule-[0-9a-f]*"$//'
}

http_from_a() {
  ip netns exec a curl -s -m 2 -o /dev/null -w '%{http_code}' http://10.2.0.2:8000/
}

@test "net create, list, connect, inspect, disconnect and delete work on real links" {
  run zaro net create --name lab
  assert_success
  assert_output "$(printf 'Creating network: lab (10.0.0.0/24)\nNetwork lab created.')"
  ip -br addr show dev lab | grep -q ' 10\.0\.0\.1/24'
  ip -br link show dev lab | grep -qv DOWN

  zaro net create --name lab2 --subnet 172.20.5.0/16 >/dev/null
  ip -br addr show dev lab2 | grep -q ' 172\.20\.5\.1/16'

  run zaro net list --no-color
  assert_success
  assert_line --index 0 --regexp '^NAME +STATE +MAC$'
  assert_line --regexp '^lab +[a-z]+ +([0-9a-f]{2}:){5}[0-9a-f]{2}$'
  run zaro net list -o json
  [ "$(jq -r '[.[] | .name] | sort | join(",")' <<<"$output")" = lab,lab2 ]
  [ "$(jq -r '.[0] | keys | join(",")' <<<"$output")" = mac,name,state ]

  ip link add hv0 type veth peer name hv1
  run zaro net connect lab hv0
  assert_success
  assert_output "Connected hv0 to lab."
  ip -o link show dev hv0 | grep -q 'master lab'
  run zaro net inspect lab
  assert_success
  assert_line "=== Network: lab ==="
  assert_line "--- Interface Details ---"
  assert_line --partial "inet 10.0.0.1/24"
  assert_line "--- Connected Interfaces ---"
  assert_line --partial "hv0@hv1: "

  run zaro net disconnect hv0
  assert_output "Disconnected hv0."
  ! ip -o link show dev hv0 | grep -q master

  run zaro net delete lab
  assert_success
  assert_output "$(printf 'Deleting network: lab\nNetwork lab deleted.')"
  ! ip link show dev lab 2>/dev/null
  run zaro net rm lab
  assert_failure
  assert_line --index 1 --regexp '^Error: failed to delete network: .*lab'

  # A missing interface still gives both sections.
  run zaro net inspect nothere
  assert_success
  assert_line "--- Connected Interfaces ---"

  run zaro net create
  assert_failure
  assert_line "Error: --name is required"
}

@test "net bridge create, list and delete" {
  run zaro net bridge create br1 --subnet 192.168.50.1/24
  assert_success
  assert_output "Bridge br1 created."
  ip -br addr show dev br1 | grep -q ' 192\.168\.50\.1/24'
  run zaro net bridge ls
  assert_success
  assert_output --partial "br1:"
  run zaro net bridge delete br1
  assert_output "Bridge br1 deleted."
  ! ip link show dev br1 2>/dev/null
}

@test "delete refuses a link that is not a bridge and leaves it as it was" {
  ip link add hv0 type veth peer name hv1
  ip link set hv0 up
  local name cmd before
  for name in lo hv0 hv1; do
    before=$(ip -d link show dev "$name")
    for cmd in "net delete" "net rm" "net bridge delete"; do
      run zaro $cmd "$name"
      assert_failure
      assert_line --index 0 "Error: $name is not a bridge: only networks and bridges are deleted here"
      refute_output --partial "Deleting network"
      [ "$(ip -d link show dev "$name")" = "$before" ]
    done
  done
}

@test "names that are not interface names are refused before ip runs" {
  local name
  # "%d" is the kernel's number pattern: it would make lab0 under another name.
  # A name is a plain word: what ip, nft and a shell all take as typed.
  for name in 'a b' 'sixteen-bytes-12' '-help' 'a/b' $'a\nb' 'lab%d' 'x%dy' $'a\xffb' '.x' 'x;y' 'x$y' 'type'; do
    run zaro net create --name "$name"
    if [[ $name == type ]]; then
      # A keyword is an ordinary name once it follows "name".
      assert_success
      ip link show dev type >/dev/null
      ip link del dev type
      continue
    fi
    assert_failure
    assert_line --index 0 --partial 'Error: invalid interface name'
    refute_output --partial 'Creating network'
  done
  run zaro net bridge create 'x%dy'
  assert_failure
  assert_line --index 0 'Error: invalid interface name "x%dy": holds "%"'
  for name in $'a\xffb' '.x' 'x;y'; do
    run zaro net bridge create "$name"
    assert_failure
    assert_line --index 0 --partial 'Error: invalid interface name'
    refute_output --partial 'created'
  done
  run zaro net bridge create '.x'
  assert_line --index 0 'Error: invalid interface name ".x": must not begin with "."'
  run zaro net bridge create 'x;y'
  assert_line --index 0 'Error: invalid interface name "x;y": only letters, digits, "_", "-" and "." are allowed'
  run zaro net connect lab -- -x
  assert_failure
  assert_line --index 0 --partial 'invalid interface name "-x"'
  [ "$(ip -br link show type bridge)" = "" ]
}

@test "firewall add, list and delete against nft: whole fields, 80 is not 8080" {
  run zaro net firewall add --name web --port 80 --action drop --no-color
  assert_success
  assert_output "  ✓  Firewall rule 'web' added: tcp any dport 80 drop"
  zaro net fw add --name alt --port 8080 --action drop >/dev/null
  zaro net fw add --name v6 --source fd00::/64 --dest fd00::1 --port 443 --action accept >/dev/null
  zaro net fw add --name dns --source 10.1.0.0/24 --port 53 --proto udp --action accept >/dev/null
  run chain_rules
  assert_output "$(printf '%s\n' 'tcp dport 80 drop' 'tcp dport 8080 drop' \
    'ip6 saddr fd00::/64 ip6 daddr fd00::1 tcp dport 443 accept' 'ip saddr 10.1.0.0/24 udp dport 53 accept')"

  run zaro net fw list --no-color
  assert_success
  assert_line --index 0 "=== Zaro Firewall Rules ==="
  assert_line --index 1 --regexp '^NAME +SOURCE +DEST +PORT +PROTO +ACTION +CREATED$'
  assert_line --index 2 --regexp '^web +any +any +80 +tcp +drop +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'
  assert_line "=== nftables Ruleset ==="
  assert_line --partial "tcp dport 8080 drop"

  # The rule for port 8080 was added later, and must stay when 80 goes.
  run zaro net fw delete --name web --no-color
  assert_success
  assert_output "  ✓  Firewall rule 'web' deleted."
  run chain_rules
  assert_line --index 0 'tcp dport 8080 drop'
  refute_line 'tcp dport 80 drop'
  run zaro net fw delete --name dns
  assert_success
  run chain_rules
  refute_output --partial 'dport 53'
  [ "$(jq -r '[.[].name] | join(",")' /etc/zaro/firewall-rules.json)" = alt,v6 ]

  run zaro net fw delete --name web
  assert_failure
  assert_line --index 0 "Error: rule 'web' not found"
  rm /etc/zaro/firewall-rules.json
  run zaro net fw delete --name alt
  assert_line --index 0 "Error: no firewall rules found: open /etc/zaro/firewall-rules.json: no such file or directory"

  run zaro net fw add --name x --port 22 --action DROP
  assert_line --index 0 "Error: --action must be 'accept' or 'drop'"
  run zaro net fw add --name x --action drop
  assert_line --index 0 "Error: --port, --proto, and --action are required"

  run zaro net fw flush
  assert_success
  assert_output "Firewall rules flushed."
  [ "$(nft list ruleset)" = "" ]
  [ "$(cat /etc/zaro/firewall-rules.json)" = "[]" ]
}

@test "words that would be nft commands are refused before nft runs" {
  zaro net fw add --name keep --port 22 --action accept >/dev/null
  local before after
  before=$(nft list ruleset)
  # Each case: flags, then the message's start.
  local cases=(
    "--port|80; delete table inet zaro|invalid --port"
    "--port|0|invalid --port"
    "--port|65536|invalid --port"
    "--proto|tcp dport 1 accept; flush ruleset;|invalid --proto"
    "--proto|icmp|invalid --proto"
    "--source|1.2.3.4 tcp dport 22 accept; delete table inet zaro;|invalid --source"
    "--source|localhost|invalid --source"
    "--dest|10.0.0.0/33|invalid --dest"
  )
  local c flag value message
  for c in "${cases[@]}"; do
    IFS='|' read -r flag value message <<<"$c"
    run zaro net fw add --name bad --port 80 --action drop "$flag" "$value"
    assert_failure
    assert_line --index 0 --partial "Error: $message \""
  done
  run zaro net policy create --name bad --from any --to 10.2.0.2 --port '5432;flush ruleset' --action deny
  assert_failure
  assert_line --index 0 --partial 'Error: invalid --port'
  # Names become record keys and table cells: UTF-8 without control characters.
  local name
  for name in $'bad\xff' $'two\nlines' $'red\e[31mname'; do
    run zaro net fw add --name "$name" --port 80 --action drop
    assert_failure
    assert_line --index 0 --partial 'Error: invalid --name "'
    run zaro net policy create --name "$name" --from any --to 10.2.0.2 --port 80 --action deny
    assert_failure
    assert_line --index 0 --partial 'Error: invalid --name "'
  done
  after=$(nft list ruleset)
  [ "$before" = "$after" ]
  [ "$(jq length /etc/zaro/firewall-rules.json)" = 1 ]
  [ ! -e /etc/zaro/network-policies.json ]
}

@test "a drop rule stops forwarded traffic between two namespaces, and its deletion lets it through" {
  ip netns exec b python3 -m http.server 8000 --bind 10.2.0.2 >/dev/null 2>&1 &
  echo $! >"$BATS_TEST_TMPDIR/server.pid"
  wait_until 50 http_from_a
  [ "$(http_from_a)" = 200 ]

  zaro net fw add --name block-a --source 10.1.0.0/24 --dest 10.2.0.2 --port 8000 --action drop >/dev/null
  run http_from_a
  [ "$output" = 000 ]
  nft list chain inet zaro forward | grep -q 'ip saddr 10.1.0.0/24 ip daddr 10.2.0.2 tcp dport 8000 drop'

  zaro net fw delete --name block-a >/dev/null
  [ "$(http_from_a)" = 200 ]

  # A deny policy between the two addresses does the same.
  zaro net policy create --name a-to-b --from 10.1.0.2 --to 10.2.0.2 --port 8000 --action deny >/dev/null
  run http_from_a
  [ "$output" = 000 ]
  zaro net policy delete --name a-to-b >/dev/null
  [ "$(http_from_a)" = 200 ]
}

@test "policy create, list, test and delete; deleting a policy leaves plain rules on its port" {
  run zaro net policy list
  assert_output "No network policies defined."
  run zaro net policy test --from web --to db --port 5432 --no-color
  assert_success
  assert_output "$(printf 'Testing: web → db port 5432\n\n  ?  No matching policy found. Default: ALLOW (no restrictions)')"

  zaro net fw add --name plain --port 5432 --action drop >/dev/null
  run zaro net policy create --name web-db --from 10.1.0.2 --to 10.2.0.2 --port 5432 --action allow --no-color
  assert_success
  assert_output "$(printf '%s\n' "Creating policy 'web-db': 10.1.0.2 (10.1.0.2) → 10.2.0.2 (10.2.0.2) port 5432 [allow]" \
    "  ✓  Network policy 'web-db' created.")"
  run zaro net policy create --name any-db --from any --to 10.2.0.2 --port 5432 --action deny
  assert_success
  run chain_rules
  assert_output "$(printf '%s\n' 'tcp dport 5432 drop' 'ip saddr 10.1.0.2 ip daddr 10.2.0.2 tcp dport 5432 accept' \
    'ip daddr 10.2.0.2 tcp dport 5432 drop')"

  run zaro net policy ls --no-color
  assert_line --index 0 --regexp '^NAME +FROM +TO +PORT +ACTION +RULES +CREATED$'
  assert_line --index 1 --regexp '^web-db +10\.1\.0\.2 +10\.2\.0\.2 +5432 +allow +policy-web-db +[0-9-]{10} [0-9:]{8}$'
  run jq -c '.[1]' /etc/zaro/network-policies.json
  assert_output --regexp '^\{"name":"any-db","from":"any","to":"10.2.0.2","port":"5432","action":"deny","rule_names":\["policy-any-db"\],"created_at":"[0-9-]{10} [0-9:]{8}"\}$'

  run zaro net policy test --from 10.1.0.2 --to 10.2.0.2 --port 5432 --no-color
  assert_output "$(printf '%s\n' 'Testing: 10.1.0.2 → 10.2.0.2 port 5432' '' \
    "  ✓  ALLOWED by policy 'web-db'" "  ✗  DENIED by policy 'any-db'")"

  run zaro net policy delete --name any-db --no-color
  assert_success
  assert_output "  ✓  Network policy 'any-db' and associated rules deleted."
  run chain_rules
  assert_output "$(printf '%s\n' 'tcp dport 5432 drop' 'ip saddr 10.1.0.2 ip daddr 10.2.0.2 tcp dport 5432 accept')"
  [ "$(jq -r '[.[].name] | join(",")' /etc/zaro/firewall-rules.json)" = plain,policy-web-db ]

  run zaro net policy delete --name any-db
  assert_line --index 0 "Error: policy 'any-db' not found"
  run zaro net policy create --name x --from a --to b --port 1 --action block
  assert_line --index 0 "Error: --action must be 'allow' or 'deny'"
  run zaro net policy create --name x --from nosuchworkload --to 10.2.0.2 --port 1 --action deny
  assert_failure
  assert_line --index 0 'Error: cannot resolve --from "nosuchworkload" to an IP address'
}

@test "a unit's IPAddressAllow resolves a workload; any or a list does not" {
  local unit
  printf '[Service]\nExecStart=/bin/sleep infinity\nIPAddressAllow=10.2.0.2\n' >/etc/systemd/system/dbsvc.service
  printf '[Service]\nExecStart=/bin/sleep infinity\nIPAddressAllow=any\n' >/etc/systemd/system/open.service
  printf '[Service]\nExecStart=/bin/sleep infinity\nIPAddressAllow=10.2.0.2 10.2.0.3\n' >/etc/systemd/system/two.service
  systemctl daemon-reload

  run zaro net policy create --name to-db --from 10.1.0.2 --to dbsvc --port 5432 --action deny
  assert_success
  assert_line --index 0 "Creating policy 'to-db': 10.1.0.2 (10.1.0.2) → dbsvc (10.2.0.2/32) port 5432 [deny]"
  run chain_rules
  assert_output 'ip saddr 10.1.0.2 ip daddr 10.2.0.2 tcp dport 5432 drop'
  [ "$(jq -r '.[0].dest' /etc/zaro/firewall-rules.json)" = 10.2.0.2/32 ]

  for unit in open two; do
    run zaro net policy create --name x --from $unit --to dbsvc --port 5432 --action deny
    assert_failure
    assert_line --index 0 "Error: cannot resolve --from \"$unit\" to an IP address"
  done
  run chain_rules
  assert_output 'ip saddr 10.1.0.2 ip daddr 10.2.0.2 tcp dport 5432 drop'
}

@test "a rules or policies file that cannot be read is never replaced, and a failed save is reported" {
  echo '[{"name": "kept", ' >/etc/zaro/firewall-rules.json
  run zaro net fw add --name web --port 80 --action drop
  assert_failure
  assert_line --index 0 --partial 'Error: failed to load firewall rules: decode /etc/zaro/firewall-rules.json'
  [ "$(cat /etc/zaro/firewall-rules.json)" = '[{"name": "kept", ' ]
  ! nft list table inet zaro 2>/dev/null | grep -q dport
  run zaro net policy create --name p --from any --to 10.2.0.2 --port 80 --action deny
  assert_failure
  [ ! -e /etc/zaro/network-policies.json ]

  rm /etc/zaro/firewall-rules.json
  zaro net policy create --name p --from any --to 10.2.0.2 --port 80 --action deny >/dev/null
  echo '{' >/etc/zaro/firewall-rules.json
  run zaro net policy delete --name p
  assert_failure
  [ "$(jq -r '.[0].name' /etc/zaro/network-policies.json)" = p ]

  # A full disk: the policy stays on file and the command says it failed.
  find /etc/zaro -maxdepth 1 -type f -delete
  mount -t tmpfs -o size=64k tmpfs /etc/zaro
  zaro net policy create --name p --from any --to 10.2.0.2 --port 80 --action deny >/dev/null
  dd if=/dev/zero of=/etc/zaro/fill bs=4k 2>/dev/null || true
  run zaro net policy delete --name p
  assert_failure
  assert_line --index 0 --partial 'Error: failed to update metadata: '
  refute_output --partial 'deleted'
  [ "$(jq -r '.[0].name' /etc/zaro/network-policies.json)" = p ]
}

@test "thirty parallel firewall adds lose no record" {
  local i
  for i in $(seq 1 30); do
    zaro net fw add --name "r$i" --port "$((1000 + i))" --action accept >/dev/null &
  done
  wait
  [ "$(jq length /etc/zaro/firewall-rules.json)" = 30 ]
  [ "$(chain_rules | wc -l)" = 30 ]
}

# The ports of the chain's rules and of the records, one per line, sorted.
live_ports() {
  nft -j list chain inet zaro forward |
    jq -r '.nftables[] | .rule? // empty | [.expr[] | .match? // empty | select(.left.payload.field? == "dport") | .right] | first' |
    sort
}
recorded_ports() { jq -r '.[].port' /etc/zaro/firewall-rules.json | sort; }

@test "kill -9 or SIGTERM of firewall add at random points: list and the next add leave no rule without its record" {
  # One whole add first: on a loaded machine no killed run may live long
  # enough to make the chain and the record file.
  zaro net fw add --name r0 --port 10 --action drop >/dev/null
  kill_at_random 30 80 zaro net fw add --name r{} --port 1{} --action drop
  run zaro net fw list --no-color
  assert_success
  jq -e . /etc/zaro/firewall-rules.json >/dev/null
  [ "$(live_ports)" = "$(recorded_ports)" ]
  [ -z "$(live_ports | uniq -d)" ]

  # One left behind is taken by the next add; a name added twice is deleted with both its rules.
  nft add rule inet zaro forward tcp dport 999 drop comment zaro-rule-0123456789abcdef
  run zaro net fw add --name twice --port 998 --action drop --no-color
  assert_success
  assert_line --index 0 '  !  Removed 1 nftables rule that no record names (left by an interrupted run)'
  zaro net fw add --name twice --port 998 --action drop >/dev/null
  [ "$(live_ports)" = "$(recorded_ports)" ]
  zaro net fw delete --name twice >/dev/null
  [ "$(live_ports)" = "$(recorded_ports)" ]
  ! live_ports | grep -qx 998
}

@test "policy test and firewall list say when a recorded rule is not in the live ruleset" {
  zaro net policy create --name a-b --from 10.1.0.2 --to 10.2.0.2 --port 8000 --action deny >/dev/null
  zaro net fw add --name web --port 80 --action drop >/dev/null
  run zaro net policy test --from 10.1.0.2 --to 10.2.0.2 --port 8000 --no-color
  assert_line "  ✗  DENIED by policy 'a-b'"
  run zaro net fw list --no-color
  refute_output --partial "not applied"

  # What an nftables reload does: the host's file, which knows nothing of our table.
  printf 'flush ruleset\ntable inet filter {\n}\n' >/run/nftables.conf
  nft -f /run/nftables.conf
  run zaro net policy test --from 10.1.0.2 --to 10.2.0.2 --port 8000 --no-color
  assert_success
  assert_output "$(printf '%s\n' 'Testing: 10.1.0.2 → 10.2.0.2 port 8000' '' \
    "  !  Policy 'a-b' (deny) is recorded but its rule is not in the live ruleset: not applied" \
    '  ?  No applied policy matches. Default: ALLOW (no restrictions)')"
  run zaro net fw list --no-color
  assert_success
  assert_line "  !  Rule 'policy-a-b' is recorded but not in the live ruleset: not applied"
  assert_line "  !  Rule 'web' is recorded but not in the live ruleset: not applied"

  # Two records of one rule need two rules in the chain: the new rule is web2's.
  zaro net fw add --name web2 --port 80 --action drop >/dev/null
  run zaro net fw list --no-color
  assert_line "  !  Rule 'web' is recorded but not in the live ruleset: not applied"
  refute_line --partial "Rule 'web2' "
}

@test "a record save that fails takes the nft change back and fails" {
  mount -t tmpfs -o size=64k tmpfs /etc/zaro
  zaro net fw add --name first --port 22 --action accept >/dev/null
  zaro net fw add --name keep --port 80 --action drop >/dev/null
  zaro net fw add --name last --port 443 --action accept >/dev/null
  zaro net policy create --name p --from any --to 10.2.0.2 --port 5432 --action deny >/dev/null
  dd if=/dev/zero of=/etc/zaro/fill bs=4k 2>/dev/null || true
  local before files c
  before=$(chain_rules)
  files=$(cat /etc/zaro/*.json)
  # A delete writes the records first: nft is never touched then.
  local cases=(
    "net fw add --name new --port 8080 --action drop|failed to save metadata|undone"
    "net fw delete --name keep|failed to update metadata|"
    "net policy create --name q --from any --to 10.2.0.2 --port 9000 --action deny|failed to save metadata|undone"
    "net policy delete --name p|failed to update metadata|undone"
    "net fw flush|failed to save metadata|undone"
  )
  local cmd failure undone
  for c in "${cases[@]}"; do
    IFS='|' read -r cmd failure undone <<<"$c"
    run zaro $cmd
    assert_failure
    assert_line --partial "Error: $failure: "
    if [[ -n $undone ]]; then
      assert_line --partial "(the nftables change was undone)"
    else
      refute_output --partial "nftables change"
    fi
    # Same rules in the same order, same records.
    [ "$(chain_rules)" = "$before" ]
    [ "$(cat /etc/zaro/*.json)" = "$files" ]
  done
}

@test "net status has one time limit in all: a stalled tool costs it once, and the sections after say so" {
  printf '#!/bin/sh\nexec sleep 1000\n' >/usr/local/bin/ip
  chmod 755 /usr/local/bin/ip
  # Four sections, three of them ip's: one limit each would take 90 s and more.
  run timeout 80 zaro --no-color net status
  rm /usr/local/bin/ip
  assert_success
  assert_line --regexp '^timed out after [0-9.]+s$'
  [ "$(grep -c "^timed out after the command's time limit$" <<<"$output")" = 3 ]
  [ -z "$(pgrep -x sleep -a | grep 1000)" ]
}

@test "a program that cannot be found is named in the failure, never an empty reason" {
  local bin
  bin=$(command -v "$ZARO")
  run env PATH=/nonexistent "$bin" net list
  assert_failure
  assert_line --index 0 'Error: failed to list bridges: exec: "ip": executable file not found in $PATH'
}
