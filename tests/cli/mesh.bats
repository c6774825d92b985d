# sandbox: plain
load helpers

# Two mesh nodes on one machine: the seed is the sandbox itself; node 2 is a
# network and mount namespace of its own (tmpfs over /etc/zaro and
# /run/wireguard, its own sysfs) joined to the seed by a veth pair
# (10.99.0.1 - 10.99.0.2). WireGuard is wireguard-go behind an `ip` stand-in.
# Behind the seed: namespace c on bridge br0 (10.88.1.2, in the seed's
# container network) and namespace e on veth ve (10.77.0.2), so traffic from
# the mesh and traffic from a bridge are both forwarded by the seed.
setup_file() {
  command -v wireguard-go >/dev/null && command -v wg >/dev/null ||
    { echo "wireguard-go and wg are needed (scripts/deps.sh installs them)" >&2; return 1; }
  install -m 0755 "$ZARO_SRC/tests/fakes/ip-wireguard" /usr/local/bin/ip
  mkdir -p /run/wireguard /run/n2
  unshare --mount --net --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/zaro && mount -t tmpfs tmpfs /run/wireguard &&
    mount -t sysfs sysfs /sys && ip link set lo up && touch /run/n2/ready && exec sleep infinity' >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  echo $! >/run/n2/pid
  wait_until 100 test -e /run/n2/ready
  local pid; pid=$(cat /run/n2/pid)
  ip link add v1 type veth peer name v2 netns "$pid"
  ip addr add 10.99.0.1/24 dev v1
  ip link set v1 up
  n2 ip addr add 10.99.0.2/24 dev v2
  n2 ip link set v2 up

  ip netns add c
  ip netns add e
  ip link add br0 type bridge
  ip addr add 10.88.1.1/24 dev br0
  ip link set br0 up
  ip link add vc type veth peer name vc0 netns c
  ip link set vc master br0 up
  ip -n c addr add 10.88.1.2/24 dev vc0
  ip link add ve type veth peer name ve0 netns e
  ip addr add 10.77.0.1/24 dev ve
  ip link set ve up
  ip -n e addr add 10.77.0.2/24 dev ve0
  local ns
  for ns in c e; do
    ip -n $ns link set lo up
    ip -n $ns link set v${ns}0 up
  done
  ip -n c route add default via 10.88.1.1
  ip -n e route add default via 10.77.0.1
  echo 1 >/proc/sys/net/ipv4/ip_forward
}

# A command on node 2.
n2() { nsenter -t "$(cat /run/n2/pid)" -m -n -- "$@"; }

pings() { busybox ping -c 1 -W 1 "$1" >/dev/null 2>&1; }
# Every output of the test is kept, to look for keys in it at the end.
keep() { printf '%s\n' "$output" >>/run/outputs; }

@test "init and join on two nodes, a ping over the mesh, a handshake in peers, status, token and leave" {
  run zaro mesh init --endpoint 10.99.0.1 --node-id seed --no-color
  keep
  assert_success
  assert_line '  [3/4] Creating WireGuard interface wg0...'
  assert_line '  Mesh IP:       10.88.0.1'
  assert_line '  Container CIDR: 10.88.1.0/24'
  assert_line '  Endpoint:      10.99.0.1:51820'
  token=$(sed -n 's/^    \([A-Za-z0-9_=-]\{40,\}\)$/\1/p' <<<"$output")
  [ -n "$token" ]
  run zaro mesh token
  keep
  assert_output "$token"
  [ "$(cat /sys/class/net/wg0/ifalias)" = zaro-mesh ]
  ip -br addr show dev wg0 | grep -q ' 10\.88\.0\.1/16'

  run zaro mesh init --endpoint 10.99.0.1
  assert_failure
  assert_output --partial "mesh already initialized on this node"

  run n2 zaro mesh join "$token" --endpoint 10.99.0.2 --node-id n2 --no-color
  keep
  assert_success
  assert_line '  Bootstrap peer: 10.99.0.1:51820'
  assert_line '  Mesh IP:        10.88.0.2'
  assert_line '  Container CIDR: 10.88.5.0/24'
  n2 test -e /etc/zaro/mesh/config.json
  run n2 jq -c '.[0] | [.node_id, .allowed_ips, .last_handshake, has("transfer_rx")]' /etc/zaro/mesh/peers.json
  assert_output '["bootstrap",["10.88.0.1/32","10.88.0.0/16"],"0001-01-01T00:00:00Z",false]'

  # The seed never learns of its joiners: it is told by hand.
  n2_key=$(n2 jq -r .public_key /etc/zaro/mesh/config.json)
  wg set wg0 peer "$n2_key" allowed-ips 10.88.0.2/32 preshared-key /etc/zaro/mesh/keys/psk.key
  wait_until 100 n2 busybox ping -c 1 -W 1 10.88.0.1
  n2 busybox ping -c 1 -W 2 10.88.0.1

  run n2 zaro mesh peers --no-color
  keep
  assert_success
  assert_line --index 0 --regexp '^NODE +MESH IP +ENDPOINT +HANDSHAKE +RX +TX$'
  assert_line --index 1 --regexp '^bootstrap +10\.88\.0\.1 +10\.99\.0\.1:51820 +[0-9]+s ago +[0-9.]+ [KM]?B +[0-9.]+ [KM]?B$'
  run n2 zaro mesh peers -o json
  [ "$(jq -r '.[0]["mesh ip"]' <<<"$output")" = 10.88.0.1 ]

  run zaro mesh peers
  assert_success
  assert_line --index 0 'No peers in mesh.'

  run n2 zaro mesh status --no-color
  keep
  assert_success
  assert_line '  Mesh IP:        10.88.0.2'
  assert_line "  Public Key:     ${n2_key:0:16}..."
  assert_line '  Interface:      wg0 (MTU 1420)'
  assert_line '  Peers:          1'
  assert_line '    private key: (hidden)'
  assert_line --partial 'latest handshake:'

  # A joined node's token names that node.
  run n2 zaro mesh token
  keep
  run bash -c "base64 -d <<<'$(tr -- '-_' '+/' <<<"$output")' | jq -c '[.bp, .ip, .cidr]'"
  assert_output '["10.99.0.2:51820","10.88.0.2","10.88.0.0/16"]'

  # Modes: keys 0700 and 0600, the config 0600 (it holds the PSK).
  run stat -c '%a %n' /etc/zaro/mesh/keys /etc/zaro/mesh/keys/private.key /etc/zaro/mesh/keys/psk.key \
    /etc/zaro/mesh/config.json /etc/zaro/mesh/peers.json
  assert_output "$(printf '%s\n' '700 /etc/zaro/mesh/keys' '600 /etc/zaro/mesh/keys/private.key' \
    '600 /etc/zaro/mesh/keys/psk.key' '600 /etc/zaro/mesh/config.json' '644 /etc/zaro/mesh/peers.json')"
  run n2 stat -c '%a' /etc/zaro/mesh/keys /etc/zaro/mesh/keys/private.key /etc/zaro/mesh/keys/psk.key \
    /etc/zaro/mesh/config.json
  assert_output "$(printf '%s\n' 700 600 600 600)"
  # Keys reach wg as paths: a key on a command line would show in /proc.
  ! grep -rl "$(cat /etc/zaro/mesh/keys/private.key)" /proc/[0-9]*/cmdline 2>/dev/null

  # No private key in anything printed so far (the PSK rides in the token only).
  for key in "$(cat /etc/zaro/mesh/keys/private.key)" "$(n2 cat /etc/zaro/mesh/keys/private.key)"; do
    [ ${#key} -eq 44 ]
    ! grep -qF -- "$key" /run/outputs
  done

  run n2 zaro mesh leave --no-color
  keep
  assert_success
  assert_output "$(printf '%s\n' 'Leaving mesh network...' '  ✓ Left mesh network. WireGuard interface removed.' \
    '  Keys preserved in /etc/zaro/mesh/keys')"
  ! n2 ip link show wg0 2>/dev/null
  ! n2 test -e /etc/zaro/mesh/config.json
  n2 test -e /etc/zaro/mesh/keys/private.key
  run n2 zaro mesh leave
  assert_success
  assert_output 'Mesh not configured on this node.'
  run n2 zaro mesh status --no-color
  assert_line --index 0 'Mesh network is not configured on this node.'
  run n2 zaro mesh peers
  assert_failure
  assert_output --partial "mesh not configured — run 'zaro mesh init' or 'zaro mesh join'"
}

# A token made of this JSON, in URL-safe or standard base64.
token_of() {
  if [ "${2:-url}" = url ]; then base64 -w0 <<<"$1" | tr '+/' '-_'; else base64 -w0 <<<"$1"; fi
}

@test "a bad token is refused before anything is made; a good one reads in either alphabet" {
  local pk psk good
  pk=$(wg genkey | wg pubkey)
  psk=$(wg genpsk)
  good="{\"bp\":\"10.99.0.1:51820\",\"pk\":\"$pk\",\"ip\":\"10.88.0.1\",\"cidr\":\"10.88.0.0/16\",\"psk\":\"$psk\"}"
  n2 rm -rf /etc/zaro/mesh
  # Each line: the token's JSON, then what the error says after "invalid join token: ".
  while IFS='|' read -r json want; do
    [ -n "$json" ] || continue
    run n2 zaro mesh join "$(token_of "$json")" --endpoint 10.99.0.2
    assert_failure
    assert_output --partial "invalid join token: $want"
    n2 test ! -e /etc/zaro/mesh
    ! n2 ip link show wg0 2>/dev/null
  done <<EOF
{"bp":"10.99.0.1:51820","pk":"","ip":"","cidr":"","psk":""}|token missing required fields
{"bp":"10.99.0.1:51820","pk":"c2hvcnQ=","ip":"","cidr":"","psk":""}|pk is not a WireGuard key
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"","cidr":"","psk":"$pk-"}|psk is not a WireGuard key
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"","cidr":"","psk":"c2hvcnQ="}|psk is not a WireGuard key
{"bp":"10.99.0.1","pk":"$pk","ip":"","cidr":"","psk":""}|bp "10.99.0.1" is not host:port
{"bp":"10.99.0.1:0","pk":"$pk","ip":"","cidr":"","psk":""}|bp "10.99.0.1:0" is not host:port
{"bp":"a b:51820","pk":"$pk","ip":"","cidr":"","psk":""}|bp "a b:51820" is not host:port
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"10.88.0.0/16","cidr":"","psk":""}|ip "10.88.0.0/16" is not an address
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"10.88.0.1 ","cidr":"","psk":""}|ip "10.88.0.1 " is not an address
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"","cidr":"10.88.0.0/16,0.0.0.0/0","psk":""}|cidr "10.88.0.0/16,0.0.0.0/0" is not a network
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"10.88.0.1","cidr":"0.0.0.0/0","psk":""}|cidr "0.0.0.0/0" lies outside the mesh network 10.88.0.0/16
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"10.88.0.1","cidr":"::/0","psk":""}|cidr "::/0" lies outside the mesh network
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"10.88.0.1","cidr":"10.0.0.0/8","psk":""}|cidr "10.0.0.0/8" lies outside the mesh network
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"192.168.7.7","cidr":"10.88.0.0/16","psk":""}|ip "192.168.7.7" lies outside the mesh network
{"bp":"10.99.0.1:51820","pk":"$pk","ip":"fd00::1","cidr":"","psk":""}|ip "fd00::1" lies outside the mesh network
{"bp":5,"pk":"$pk"}|invalid token format
[1]|invalid token format
EOF
  run n2 zaro mesh join 'not base64!' --endpoint 10.99.0.2
  assert_failure
  assert_output --partial 'invalid join token: invalid token encoding'

  # The standard alphabet reads too, and an empty PSK leaves psk.key unwritten.
  local nopsk="{\"bp\":\"10.99.0.1:51820\",\"pk\":\"$pk\",\"ip\":\"10.88.0.130\",\"cidr\":\"10.88.0.0/16\",\"psk\":\"\"}"
  run n2 zaro mesh join "$(token_of "$nopsk" std)" --endpoint 10.99.0.2 --no-color
  assert_success
  assert_line '  Mesh IP:        10.88.0.131'
  assert_line --partial 'Warning: no container network for mesh address 10.88.0.131'
  assert_line '  Container CIDR: '
  n2 test ! -e /etc/zaro/mesh/keys/psk.key
  run n2 wg show wg0 preshared-keys
  assert_output "$pk	(none)"
  run n2 zaro mesh leave
  assert_success
  run n2 zaro mesh join "$(token_of "$good" std)" --endpoint 10.99.0.2
  assert_success
  run n2 zaro mesh leave
  assert_success
}

@test "a foreign wg0 survives init and join and is not taken down by leave" {
  n2 rm -rf /etc/zaro/mesh
  n2 wireguard-go wg0 >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
  n2 ip addr add 192.168.77.1/24 dev wg0
  run n2 zaro mesh init --endpoint 10.99.0.2
  assert_failure
  assert_output --partial 'interface wg0 exists and is not ours'
  run n2 zaro mesh join "$(zaro mesh token)" --endpoint 10.99.0.2
  assert_failure
  assert_output --partial 'interface wg0 exists and is not ours'
  n2 test ! -e /etc/zaro/mesh
  n2 ip -br addr show dev wg0 | grep -q 192.168.77.1/24

  # A member whose wg0 was replaced by someone else's leaves it alone.
  n2 mkdir -p /etc/zaro/mesh
  n2 sh -c 'echo "{\"node_id\": \"n2\"}" >/etc/zaro/mesh/config.json'
  run n2 zaro mesh leave --no-color
  assert_success
  assert_line --partial 'Warning: interface wg0 is not ours: left in place'
  n2 ip -br addr show dev wg0 | grep -q 192.168.77.1/24
  n2 ip link del wg0
}

@test "init and join refuse before making wg0 what they cannot apply: an MTU out of range, a peer name without an answer" {
  n2 zaro mesh leave >/dev/null
  n2 rm -rf /etc/zaro/mesh
  local mtu
  for mtu in 70000 -1 1279 9001; do
    run n2 zaro mesh init --endpoint 10.99.0.2 --mtu=$mtu
    assert_failure
    assert_line --index 0 "Error: invalid --mtu $mtu: want 1280 to 9000"
    n2 test ! -e /etc/zaro/mesh
    ! n2 ip link show wg0 2>/dev/null
  done
  run n2 zaro mesh init --endpoint 10.99.0.2 --mtu 1280
  assert_success
  [ "$(n2 cat /sys/class/net/wg0/mtu)" = 1280 ]
  n2 zaro mesh leave >/dev/null

  # No name server answers here: wg itself would retry for more than a minute.
  local pk
  pk=$(wg genkey | wg pubkey)
  run timeout 20 nsenter -t "$(cat /run/n2/pid)" -m -n -- zaro mesh join --endpoint 10.99.0.2 \
    "$(token_of "{\"bp\":\"seed.example:51820\",\"pk\":\"$pk\",\"ip\":\"10.88.0.1\",\"cidr\":\"10.88.0.0/16\",\"psk\":\"\"}")"
  assert_failure
  [ "$status" -ne 124 ]
  assert_line --partial 'Error: cannot resolve bootstrap peer "seed.example": '
  ! n2 ip link show wg0 2>/dev/null
  n2 test ! -e /etc/zaro/mesh/config.json

  # A name the hosts file knows is dialled by its address and kept as typed.
  echo '10.99.0.1 seed.test' >>/etc/hosts
  run n2 zaro mesh join --endpoint 10.99.0.2 \
    "$(token_of "{\"bp\":\"seed.test:51820\",\"pk\":\"$pk\",\"ip\":\"10.88.0.1\",\"cidr\":\"10.88.0.0/16\",\"psk\":\"\"}")"
  assert_success
  sed -i '/ seed\.test$/d' /etc/hosts
  [ "$(n2 wg show wg0 endpoints)" = "$pk	10.99.0.1:51820" ]
  [ "$(n2 jq -r '.[0].endpoint' /etc/zaro/mesh/peers.json)" = seed.test:51820 ]
  n2 zaro mesh leave >/dev/null
}

# The seed initialised (once) and node 2 joined to it, added on the seed by hand.
mesh_up() {
  [ -e /etc/zaro/mesh/config.json ] || zaro mesh init --endpoint 10.99.0.1 --node-id seed >/dev/null
  n2 test -e /etc/zaro/mesh/config.json || n2 zaro mesh join "$(zaro mesh token)" --endpoint 10.99.0.2 >/dev/null
  wg set wg0 peer "$(n2 jq -r .public_key /etc/zaro/mesh/config.json)" allowed-ips 10.88.0.2/32 \
    preshared-key /etc/zaro/mesh/keys/psk.key
  wait_until 100 n2 busybox ping -c 1 -W 1 10.88.0.1
}

# The rules of the mesh chain, one per line, without the tag that names each
# rule's record.
mesh_rules() {
  nft list chain inet zaro-mesh mesh-forward | sed -n 's/^\t\t//p' | grep -v '^type ' |
    sed 's/ comment "zaro-rule-[0-9a-f]*"$//'
}

@test "acl allow, deny, list and delete on real nft: whole fields, 80 is not 8080" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  run zaro mesh acl list --no-color
  assert_output "$(printf '%s\n' '=== Mesh ACL Rules ===' '  Default Policy: accept' '' '  No ACL rules defined.' '' \
    '  Add rules with:' '    zaro mesh acl allow <src> <dst> --port <port>' '    zaro mesh acl deny <src> <dst>')"

  run zaro mesh acl allow 10.88.0.2 10.88.1.0/24 --port 80 --no-color
  assert_success
  assert_output '  ✓  Mesh ACL: ALLOW 10.88.0.2 → 10.88.1.0/24 port 80/tcp'
  zaro mesh acl allow '*' 10.88.1.2 --port 8080 --proto udp --name web8080 >/dev/null
  run zaro mesh acl deny any 10.88.1.9 --no-color
  assert_output '  ✓  Mesh ACL: DENY any → 10.88.1.9 port any/tcp'
  run mesh_rules
  assert_output "$(printf '%s\n' 'iifname "wg0" ip saddr 10.88.0.2 ip daddr 10.88.1.0/24 tcp dport 80 accept' \
    'iifname "wg0" ip daddr 10.88.1.2 udp dport 8080 accept' 'iifname "wg0" ip daddr 10.88.1.9 drop')"
  run zaro mesh acl list --no-color
  assert_line --index 2 --regexp '^NAME +SOURCE +DEST +PORT +PROTO +ACTION +CREATED$'
  assert_line --index 3 --regexp '^allow-10-88-0-2-to-10-88-1-0-24 +10\.88\.0\.2 +10\.88\.1\.0/24 +80 +tcp +accept +[0-9-]+ [0-9:]+$'
  assert_line --index 5 --regexp '^deny-any-to-10-88-1-9 +any +10\.88\.1\.9 +any +tcp +drop '
  run jq -r '.rules[] | .name + " " + .source' /etc/zaro/mesh/acls.json
  assert_output "$(printf '%s\n' 'allow-10-88-0-2-to-10-88-1-0-24 10.88.0.2' 'web8080 *' 'deny-any-to-10-88-1-9 any')"

  # Words that would be nft syntax never reach nft.
  for words in 'web any' 'any 10.0.0.1;flush-ruleset' 'any any --port 80;' 'any any --proto icmp'; do
    run zaro mesh acl allow $words
    assert_failure
  done
  [ "$(mesh_rules | wc -l)" -eq 3 ]

  # 80 never removes 8080: the rule is found by its whole fields.
  zaro mesh acl allow any 10.88.1.2 --port 8080 --name p8080 >/dev/null
  zaro mesh acl allow any 10.88.1.2 --port 80 --name p80 >/dev/null
  run zaro mesh acl delete --name p80 --no-color
  assert_success
  assert_output "  ✓  ACL rule 'p80' deleted."
  mesh_rules | grep -q 'ip daddr 10.88.1.2 tcp dport 8080 accept'
  [ "$(mesh_rules | grep -c 'ip daddr 10.88.1.2 tcp dport 80 accept')" -eq 0 ]
  run zaro mesh acl delete --name p80
  assert_failure
  assert_output --partial "ACL rule 'p80' not found"
  run zaro mesh acl delete
  assert_output --partial 'name is required'
  for n in p8080 web8080 deny-any-to-10-88-1-9 allow-10-88-0-2-to-10-88-1-0-24; do zaro mesh acl delete --name $n >/dev/null; done
  [ -z "$(mesh_rules)" ]
}

@test "default deny drops mesh traffic while bridge traffic flows; an allow rule goes in front of it" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  pings_from_n2() { n2 busybox ping -c 1 -W 1 10.88.1.2 >/dev/null 2>&1; }
  bridge_flows() { ip netns exec c busybox ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1; }
  wait_until 100 pings_from_n2
  bridge_flows

  run zaro mesh acl default DENY --no-color
  assert_success
  assert_output '  ✓  Default mesh policy set to: drop'
  [ "$(jq -r .default_policy /etc/zaro/mesh/acls.json)" = drop ]
  nft list chain inet zaro-mesh mesh-forward | grep -q 'policy accept;'
  run mesh_rules
  assert_output 'iifname "wg0" drop comment "zaro-mesh-default"'
  ! pings_from_n2
  bridge_flows

  # An added rule stands in front of the default; adding one keeps the default.
  zaro mesh acl allow 10.88.0.2 10.88.1.2 --name ping-c >/dev/null
  run mesh_rules
  assert_output "$(printf '%s\n' 'iifname "wg0" ip saddr 10.88.0.2 ip daddr 10.88.1.2 accept' \
    'iifname "wg0" drop comment "zaro-mesh-default"')"
  pings_from_n2
  zaro mesh acl delete --name ping-c >/dev/null
  ! pings_from_n2

  # The default rule comes back when ensuring the chain finds it gone.
  nft flush chain inet zaro-mesh mesh-forward
  zaro mesh acl deny 10.88.0.9 any >/dev/null
  run mesh_rules
  assert_output "$(printf '%s\n' 'iifname "wg0" ip saddr 10.88.0.9 drop' 'iifname "wg0" drop comment "zaro-mesh-default"')"

  run zaro mesh acl default allow
  assert_success
  run mesh_rules
  assert_output 'iifname "wg0" ip saddr 10.88.0.9 drop'
  pings_from_n2
  run zaro mesh acl default block
  assert_failure
  assert_output --partial "policy must be 'allow' or 'deny'"
  zaro mesh acl delete --name deny-10-88-0-9-to-any >/dev/null
}

# The handle of the mesh chain's rule whose listing matches the pattern.
rule_handle() { nft -a list chain inet zaro-mesh mesh-forward | grep -E "$1" | sed 's/.*# handle //'; }

@test "a rule gone or changed in place, the default rule included, is told as not applied and as applied again" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  zaro mesh acl default deny >/dev/null
  zaro mesh acl deny 10.88.0.9 any --name d9 >/dev/null
  local default='iifname "wg0" drop comment "zaro-mesh-default"'

  # The default drop rule removed, then replaced in place by an accept under its comment.
  local how
  for how in delete replace; do
    if [ $how = delete ]; then
      nft delete rule inet zaro-mesh mesh-forward handle "$(rule_handle zaro-mesh-default)"
    else
      nft replace rule inet zaro-mesh mesh-forward handle "$(rule_handle zaro-mesh-default)" \
        iifname wg0 accept comment zaro-mesh-default
    fi
    run zaro mesh acl list --no-color
    assert_success
    assert_line --index 0 '  !  The default drop rule was not in the live ruleset: applied again'
    assert_line '  Default Policy: drop'
    [ "$(mesh_rules | tail -n 1)" = "$default" ]
    [ "$(mesh_rules | grep -c zaro-mesh-default)" = 1 ]
  done

  # A recorded drop replaced in place by an accept under the same tag is not the record's rule.
  local tag
  tag=$(nft list chain inet zaro-mesh mesh-forward | grep 'saddr 10.88.0.9' | sed 's/.*comment "\(.*\)"/\1/')
  nft replace rule inet zaro-mesh mesh-forward handle "$(rule_handle 'saddr 10.88.0.9')" \
    iifname wg0 ip saddr 10.88.0.9 accept comment "$tag"
  run zaro mesh acl list --no-color
  assert_success
  assert_line "  !  Rule 'd9' was changed in the live ruleset: the changed rule was removed"
  assert_line "  !  Rule 'd9' is recorded but not in the live ruleset: not applied"
  run mesh_rules
  refute_output --partial 'saddr 10.88.0.9'
  # The next change puts it back and says so.
  run zaro mesh acl allow any 10.88.1.2 --port 80 --name p80 --no-color
  assert_success
  assert_line "  !  Rule 'd9' was not in the live ruleset: applied again"
  run mesh_rules
  assert_output "$(printf '%s\n' 'iifname "wg0" ip saddr 10.88.0.9 drop' 'iifname "wg0" ip daddr 10.88.1.2 tcp dport 80 accept' \
    "$default")"
  run zaro mesh acl list --no-color
  refute_output --partial '!'
  zaro mesh acl default allow >/dev/null
  nft delete table inet zaro-mesh
  rm /etc/zaro/mesh/acls.json
}

# A fresh mesh chain with two recorded rules, deny d9 then allow p80; sets
# d9 and p80 to their rules as mesh_rules lists them, and tag to d9's tag.
d9_and_p80() {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  zaro mesh acl deny 10.88.0.9 any --name d9 >/dev/null
  zaro mesh acl allow any 10.88.1.2 --port 80 --name p80 >/dev/null
  d9='iifname "wg0" ip saddr 10.88.0.9 drop' p80='iifname "wg0" ip daddr 10.88.1.2 tcp dport 80 accept'
  tag=$(nft list chain inet zaro-mesh mesh-forward | grep 'saddr 10.88.0.9' | sed 's/.*comment "\(.*\)"/\1/')
}

@test "a rule put back stands at its recorded place; an order changed by hand is told and put right" {
  d9_and_p80

  # The deny changed in the live ruleset: the next change puts it back in
  # front of the allow, or 10.88.0.9 would reach port 80.
  nft replace rule inet zaro-mesh mesh-forward handle "$(rule_handle 'saddr 10.88.0.9')" \
    iifname wg0 ip saddr 10.88.0.9 accept comment "$tag"
  run zaro mesh acl allow any 10.88.1.2 --port 81 --name p81 --no-color
  assert_success
  assert_line "  !  Rule 'd9' was not in the live ruleset: applied again"
  run mesh_rules
  assert_output "$(printf '%s\n' "$d9" "$p80" 'iifname "wg0" ip daddr 10.88.1.2 tcp dport 81 accept')"
  zaro mesh acl delete --name p81 >/dev/null

  # Swapped by hand (the deny taken out and added again, under its tag, behind the allow).
  nft delete rule inet zaro-mesh mesh-forward handle "$(rule_handle 'saddr 10.88.0.9')"
  nft add rule inet zaro-mesh mesh-forward iifname wg0 ip saddr 10.88.0.9 drop comment "$tag"
  run zaro mesh acl list --no-color
  assert_success
  assert_line --regexp "^  !  Rule '(d9|p80)' was out of its recorded order in the live ruleset: moved back to its place$"
  run mesh_rules
  assert_output "$(printf '%s\n' "$d9" "$p80")"

  # The default drop rule moved to the top by hand.
  zaro mesh acl default deny >/dev/null
  nft delete rule inet zaro-mesh mesh-forward handle "$(rule_handle zaro-mesh-default)"
  nft insert rule inet zaro-mesh mesh-forward iifname wg0 drop comment zaro-mesh-default
  run zaro mesh acl list --no-color
  assert_success
  assert_line --index 0 '  !  The default drop rule was ahead of other rules in the live ruleset: moved back to the end'
  run mesh_rules
  assert_output "$(printf '%s\n' "$d9" "$p80" 'iifname "wg0" drop comment "zaro-mesh-default"')"
  run zaro mesh acl list --no-color
  refute_output --partial '!'
  zaro mesh acl default allow >/dev/null
  nft delete table inet zaro-mesh
  rm /etc/zaro/mesh/acls.json
}

# Removes the mesh chain's rules that carry no tag of a record (made by hand here).
drop_untagged() {
  local h
  for h in $(nft -a list chain inet zaro-mesh mesh-forward | grep -v 'comment "zaro-' |
    sed -n 's/^\t\t.* # handle \([0-9]*\)$/\1/p'); do
    nft delete rule inet zaro-mesh mesh-forward handle "$h"
  done
}

@test "acl list tells what is in force: a rule no record names ahead of recorded ones, a second copy of one; unchecked when not root" {
  d9_and_p80
  local esc=$'\e[31m'
  local ahead='ahead of recorded rules, and may change what they do'
  # Where a rule goes (insert: on top; after: behind d9; add: at the end) | its words | the line list says ('' none).
  local cases=(
    "insert|iifname wg0 ip saddr 10.88.0.9 accept|  !  A rule no record names stands at position 1 in the live ruleset, $ahead: 'iifname \"wg0\" ip saddr 10.88.0.9 accept'"
    "after|iifname wg0 ct state new accept|  !  A rule no record names stands at position 2 in the live ruleset, $ahead: 'iifname \"wg0\" ct state new accept'"
    "insert|iifname wg0 ip saddr 10.88.0.9 drop|  !  A second copy of recorded rule 'd9' that no record names stands at position 1 in the live ruleset, $ahead: '$d9'"
    "insert|iifname wg0 accept comment \"${esc}red\"|  !  A rule no record names stands at position 1 in the live ruleset, $ahead: 'iifname \"wg0\" accept comment \"\\x1b[31mred\"'"
    "insert|iifname wg0 ip saddr 10.88.0.9 drop comment $tag|  !  Removed a second copy of recorded rule 'd9' from position 1 in the live ruleset"
    "add|iifname wg0 accept|"
  )
  local c where words want
  for c in "${cases[@]}"; do
    IFS='|' read -r where words want <<<"$c"
    case $where in
    insert) nft insert rule inet zaro-mesh mesh-forward $words ;;
    after) nft add rule inet zaro-mesh mesh-forward position "$(rule_handle 'saddr 10.88.0.9')" $words ;;
    add) nft add rule inet zaro-mesh mesh-forward $words ;;
    esac
    run zaro mesh acl list --no-color
    assert_success
    if [ -n "$want" ]; then
      assert_line "$want"
    else
      refute_output --partial '!'
    fi
    # A copy under a record's tag is ours and taken away; a rule made by hand is told, not taken.
    local kept=3
    [[ $words == *"comment $tag" ]] && kept=2
    [ "$(mesh_rules | wc -l)" -eq $kept ]
    drop_untagged
    run mesh_rules
    assert_output "$(printf '%s\n' "$d9" "$p80")"
  done

  # Behind the recorded rules but ahead of the default drop rule, it changes what that does.
  zaro mesh acl default deny >/dev/null
  nft add rule inet zaro-mesh mesh-forward position "$(rule_handle 'dport 80 accept')" iifname wg0 accept
  run zaro mesh acl list --no-color
  assert_line "  !  A rule no record names stands at position 3 in the live ruleset, $ahead: 'iifname \"wg0\" accept'"

  # Not root: nft shows the kernel's rules to root only, so the records are
  # listed and said to be unchecked, and the policy claims nothing of the kernel.
  local mode
  mode=$(stat -c %a /etc/zaro/mesh)
  chmod 0755 /etc/zaro/mesh
  run setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$ZARO" mesh acl list --no-color
  chmod "$mode" /etc/zaro/mesh
  assert_success
  assert_line --index 0 '  !  The live ruleset was not checked (that needs root): the rules below are as recorded'
  assert_line '  Default Policy: drop'
  assert_line --regexp '^d9 +10\.88\.0\.9 +any +any +tcp +drop '
  refute_output --partial 'position 3'
  drop_untagged
  zaro mesh acl default allow >/dev/null
  nft delete table inet zaro-mesh
  rm /etc/zaro/mesh/acls.json
}

@test "acl interface from state.json, else wg0 of a member; an unreadable acls.json is never replaced" {
  mkdir -p /run/acl && mount -t tmpfs tmpfs /run/acl
  cp -a /etc/zaro/mesh /run/acl/saved
  rm -f /etc/zaro/mesh/acls.json /etc/zaro/mesh/config.json
  run zaro mesh acl allow 10.88.0.2 any
  assert_failure
  assert_output --partial 'not part of any mesh — join a mesh first'
  run zaro mesh acl default deny
  assert_success
  [ "$(jq -r .default_policy /etc/zaro/mesh/acls.json)" = drop ]

  echo '{"interface": "zaromesh0", "private_key": "x"}' >/etc/zaro/mesh/state.json
  run zaro mesh acl allow 10.200.0.5 10.200.0.10 --port 8080
  assert_success
  mesh_rules | grep -qx 'iifname "zaromesh0" ip saddr 10.200.0.5 ip daddr 10.200.0.10 tcp dport 8080 accept'
  echo '{"interface": "x y"}' >/etc/zaro/mesh/state.json
  run zaro mesh acl allow 10.200.0.5 any
  assert_failure
  assert_output --partial 'invalid interface name'
  rm /etc/zaro/mesh/state.json

  echo '{"default_policy": "drop", "rules": [{"name": "kept"}' >/etc/zaro/mesh/acls.json
  cp /etc/zaro/mesh/acls.json /run/acl/broken
  cp /run/acl/saved/config.json /etc/zaro/mesh/config.json
  for cmd in 'allow 10.88.0.2 any' 'deny any any' 'default allow' 'list'; do
    run zaro mesh acl $cmd
    assert_failure
    assert_output --partial 'failed to load ACL config: decode /etc/zaro/mesh/acls.json'
  done
  run zaro mesh acl delete --name kept
  assert_failure
  cmp /etc/zaro/mesh/acls.json /run/acl/broken
  nft delete table inet zaro-mesh
  rm -f /etc/zaro/mesh/acls.json
  umount /run/acl
}

@test "thirty parallel acl allows lose no record and no rule" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  local i
  for i in $(seq 1 30); do zaro mesh acl allow any 10.88.1.2 --port $((1000 + i)) >/dev/null & done
  wait
  [ "$(jq '.rules | length' /etc/zaro/mesh/acls.json)" -eq 30 ]
  [ "$(mesh_rules | wc -l)" -eq 30 ]
  nft delete table inet zaro-mesh
}

# The ports of the mesh chain's rules (the default rule left out) and of
# acls.json's records, one per line, sorted: "any" for a rule of every port.
live_ports() {
  nft -j list chain inet zaro-mesh mesh-forward |
    jq -r '.nftables[] | .rule? // empty | select(.comment != "zaro-mesh-default") |
      ([.expr[] | .match? // empty | select(.left.payload.field? == "dport") | .right] | first // "any")' | sort
}
recorded_ports() { jq -r '.rules // [] | .[].port' /etc/zaro/mesh/acls.json | sort; }

@test "kill -9 or SIGTERM of acl allow and deny at random points: the next acl command leaves no rule without its record" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  zaro mesh acl default deny >/dev/null
  kill_at_random 20 80 zaro mesh acl allow any 10.88.1.2 --port 1{}
  kill_at_random 20 80 zaro mesh acl deny 10.88.0.9 any --port 2{}
  run zaro mesh acl list --no-color
  assert_success
  jq -e . /etc/zaro/mesh/acls.json >/dev/null
  [ "$(live_ports)" = "$(recorded_ports)" ]
  [ -z "$(live_ports | uniq -d)" ]
  # The default rule is there once, and last.
  [ "$(nft list chain inet zaro-mesh mesh-forward | grep -c zaro-mesh-default)" = 1 ]
  mesh_rules | tail -n 1 | grep -qx 'iifname "wg0" drop comment "zaro-mesh-default"'

  # A rule left by a killed run is taken by any acl command, here an add.
  nft add rule inet zaro-mesh mesh-forward iifname wg0 tcp dport 999 accept comment zaro-rule-0123456789abcdef
  run zaro mesh acl allow any 10.88.1.2 --port 998 --no-color
  assert_success
  assert_line --index 0 '  !  Removed 1 nftables rule that no record names (left by an interrupted run)'
  [ "$(live_ports)" = "$(recorded_ports)" ]
  zaro mesh acl default allow >/dev/null
  nft delete table inet zaro-mesh
  rm /etc/zaro/mesh/acls.json
}

@test "kill -9 or SIGTERM of acl delete at random points: kernel and records end equal" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  local i
  for i in $(seq 1 40); do zaro mesh acl deny any 10.88.5.5 --port $((3000 + i)) --name d$i >/dev/null; done
  kill_at_random 40 150 zaro mesh acl delete --name d{}
  run zaro mesh acl list --no-color
  assert_success
  [ "$(live_ports)" = "$(recorded_ports)" ]
  nft delete table inet zaro-mesh
  rm /etc/zaro/mesh/acls.json
}

@test "acl delete finds its rule after leave and after the interface changed, and keeps the record when nft cannot list" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  mkdir -p /run/acl-del
  cp /etc/zaro/mesh/config.json /run/acl-del/config.json
  local c
  # Each case: what happens between adding the rule and deleting it.
  for c in leave interface; do
    [ $c = interface ] && echo '{"interface": "zaromesh0"}' >/etc/zaro/mesh/state.json
    zaro mesh acl deny any 10.88.1.7 --name r-$c >/dev/null
    case $c in
      leave) rm /etc/zaro/mesh/config.json ;;
      interface) rm /etc/zaro/mesh/state.json ;;
    esac
    run zaro mesh acl delete --name r-$c --no-color
    assert_success
    assert_output "  ✓  ACL rule 'r-$c' deleted."
    [ -z "$(mesh_rules)" ]
    cp /run/acl-del/config.json /etc/zaro/mesh/config.json
  done

  # A listing that fails is an error, and record and rule both stay.
  zaro mesh acl deny any 10.88.1.7 --name kept >/dev/null
  printf '#!/bin/sh\ncase " $* " in *" list "*) echo "nft: listing refused" >&2; exit 1;; esac\nexec /usr/sbin/nft "$@"\n' \
    >/usr/local/bin/nft
  chmod 0755 /usr/local/bin/nft
  run zaro mesh acl delete --name kept
  rm /usr/local/bin/nft
  assert_failure
  assert_line --index 0 --partial 'Error: failed to read the nftables ruleset: nft: listing refused'
  refute_output --partial deleted
  [ "$(jq -r '.rules[].name' /etc/zaro/mesh/acls.json)" = kept ]
  [ "$(mesh_rules)" = 'iifname "wg0" ip daddr 10.88.1.7 drop' ]
  zaro mesh acl delete --name kept >/dev/null
  [ -z "$(mesh_rules)" ]
}

@test "the stored default policy reaches the kernel: allow outside a mesh takes the drop rule away, init and join apply a deny" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  zaro mesh acl default deny >/dev/null
  mv /etc/zaro/mesh/config.json /run/config.json
  run zaro mesh acl default allow --no-color
  mv /run/config.json /etc/zaro/mesh/config.json
  assert_success
  [ -z "$(mesh_rules)" ]

  # A deny stored outside a mesh is said to wait, and is in force once the node is a member.
  local cmd
  for cmd in "join $(zaro mesh token)" "init"; do
    n2 zaro mesh leave >/dev/null
    run n2 zaro mesh acl default deny --no-color
    assert_success
    assert_line --index 1 "  !  Not applied yet: this node is in no mesh. 'zaro mesh init' or 'zaro mesh join' applies it."
    run n2 zaro mesh acl list --no-color
    assert_line --index 1 '  Default Policy: drop (not applied: this node is in no mesh)'
    n2 zaro mesh $cmd --endpoint 10.99.0.2 >/dev/null
    run n2 nft list chain inet zaro-mesh mesh-forward
    assert_line --partial 'iifname "wg0" drop comment "zaro-mesh-default"'
    n2 zaro mesh leave >/dev/null
    n2 zaro mesh acl default allow >/dev/null
    [ -z "$(n2 nft list chain inet zaro-mesh mesh-forward | grep zaro-mesh-default)" ]
  done
  n2 rm /etc/zaro/mesh/acls.json
}

# What node 2 has of a membership: its wg0, the default rule, config.json.
n2_membership() {
  local wg=none rule=none config=none
  n2 test -e /sys/class/net/wg0 && wg=$(n2 cat /sys/class/net/wg0/ifalias)
  n2 nft list ruleset | grep -q zaro-mesh-default && rule=drop
  n2 test -e /etc/zaro/mesh/config.json && config=member
  echo "wg0=${wg:-unmarked} rule=$rule config=$config"
}

# joined_then_leave N: the join just `run` succeeded and node 2 is a whole
# member (N names the round in a failure); then it leaves.
joined_then_leave() {
  assert_success
  run n2_membership
  assert_equal "$1: $output" "$1: wg0=zaro-mesh rule=drop config=member"
  n2 zaro mesh leave >/dev/null
}

# n2_killed_at N COMMAND...: on node 2, COMMAND killed with SIGKILL as it
# makes its Nth wait4 (it reaps each program it runs with one): a fixed
# point, the Nth program done. A command that makes fewer runs to its end.
# Only the command is traced: a daemon it starts (wireguard-go) must not
# keep strace waiting.
n2_killed_at() {
  local n=$1
  shift
  n2 strace -qq -o /dev/null -e trace=wait4 -e inject=wait4:signal=KILL:when="$n" "$@" >/dev/null 2>&1 || true
  # The wireguard-go stand-in makes its interface from a daemon that
  # outlives the killed command; the kernel's link is made before `ip`
  # returns. Wait until such a daemon on node 2 has its interface up.
  wait_until 100 n2 sh -c 'me=$(readlink /proc/self/ns/net)
    for p in $(pgrep -x wireguard-go); do
      [ "$(readlink /proc/$p/ns/net)" = "$me" ] && [ ! -S /run/wireguard/wg0.sock ] && exit 1
    done
    exit 0'
}

@test "join killed at each program it runs, then leave, join and leave with a stored deny: wg0, the ruleset and the records agree" {
  mesh_up
  local token n
  token=$(zaro mesh token)
  n2 zaro mesh leave >/dev/null
  n2 zaro mesh acl default deny >/dev/null
  for n in $(seq 1 12); do
    n2_killed_at "$n" zaro mesh join "$token" --endpoint 10.99.0.2
    # The next command, here leave, undoes what the killed join left, or ends
    # the membership it made. Killed right after wg0 came up, before its
    # index was recorded, the join leaves a wg0 nothing proves ours: leave
    # says so and leaves it, and it is removed by hand.
    run n2 zaro mesh leave --no-color
    assert_success
    if [[ "$output" == *"interface wg0 is not ours: left in place"* ]]; then
      assert_equal "$n: $(n2_membership)" "$n: wg0=unmarked rule=none config=none"
      n2 ip link del wg0
    fi
    run n2_membership
    assert_equal "$n: $output" "$n: wg0=none rule=none config=none"
    run n2 zaro mesh join "$token" --endpoint 10.99.0.2
    joined_then_leave "$n"
  done
  # A join killed and followed by another join (no leave between) is undone by it.
  for n in 4 8 11; do
    n2_killed_at "$n" zaro mesh join "$token" --endpoint 10.99.0.2
    n2 test ! -e /etc/zaro/mesh/config.json || n2 zaro mesh leave >/dev/null
    run n2 zaro mesh join "$token" --endpoint 10.99.0.2
    if [ "$status" -ne 0 ]; then
      # Killed right after wg0 came up, as above: the join refuses the
      # unproven wg0 and leaves nothing else behind.
      assert_output --partial 'interface wg0 exists and is not ours'
      assert_equal "$n: $(n2_membership)" "$n: wg0=unmarked rule=none config=none"
      n2 ip link del wg0
      run n2 zaro mesh join "$token" --endpoint 10.99.0.2
    fi
    joined_then_leave "$n"
  done
  n2 zaro mesh acl default allow >/dev/null
  n2 rm /etc/zaro/mesh/acls.json
}

@test "leave killed at each program it runs is finished by the next leave; a drop rule that cannot go fails the leave" {
  mesh_up
  local token n
  token=$(zaro mesh token)
  n2 zaro mesh acl default deny >/dev/null
  for n in $(seq 1 10); do
    n2 test -e /etc/zaro/mesh/config.json || n2 zaro mesh join "$token" --endpoint 10.99.0.2 >/dev/null
    n2_killed_at "$n" zaro mesh leave
    run n2 zaro mesh leave
    assert_success
    run n2_membership
    assert_equal "$n: $output" "$n: wg0=none rule=none config=none"
  done

  # nft refusing to delete keeps the membership, and says so.
  n2 zaro mesh join "$token" --endpoint 10.99.0.2 >/dev/null
  printf '%s\n' '#!/bin/sh' 'case " $* " in *" delete "*) echo "nft: delete refused" >&2; exit 1;; esac' \
    'exec /usr/sbin/nft "$@"' >/run/n2/nft
  chmod 0755 /run/n2/nft
  run n2 env PATH="/run/n2:$PATH" zaro mesh leave
  assert_failure
  assert_output --partial 'nft: delete refused'
  n2 test -e /etc/zaro/mesh/config.json
  run n2 zaro mesh leave
  assert_success
  run n2_membership
  assert_equal "$output" "wg0=none rule=none config=none"
  n2 zaro mesh acl default allow >/dev/null
  n2 rm /etc/zaro/mesh/acls.json
}

@test "a wg0 made by hand beside a stale unfinished mark survives leave and join" {
  mesh_up
  n2 zaro mesh leave >/dev/null
  local mark
  # An empty mark (power lost during a join), and one of another boot that names wg0's index.
  for mark in '' "boot 00000000-0000-0000-0000-000000000000\nifindex IDX\n"; do
    n2 ip link add wg0 type bridge
    local idx; idx=$(n2 cat /sys/class/net/wg0/ifindex)
    n2 sh -c "printf '${mark//IDX/$idx}' >/etc/zaro/mesh/.unfinished"
    run n2 zaro mesh leave --no-color
    assert_success
    assert_line 'Mesh not configured on this node.'
    assert_line --partial 'Warning: interface wg0 is not ours: left in place'
    [ "$(n2 cat /sys/class/net/wg0/ifindex)" = "$idx" ]
    n2 sh -c "printf '${mark//IDX/$idx}' >/etc/zaro/mesh/.unfinished"
    run n2 zaro mesh join "$(zaro mesh token)" --endpoint 10.99.0.2
    assert_failure
    assert_output --partial 'interface wg0 exists and is not ours'
    [ "$(n2 cat /sys/class/net/wg0/ifindex)" = "$idx" ]
    n2 test ! -e /etc/zaro/mesh/config.json
    n2 ip link del wg0
  done
}

@test "an acl rule removed outside is listed as not applied, and the next acl command puts it back" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  zaro mesh acl deny any 10.88.1.7 --name gone >/dev/null
  zaro mesh acl deny any 10.88.1.8 --name kept >/dev/null
  local h
  h=$(nft -a list chain inet zaro-mesh mesh-forward | sed -n 's/.*10\.88\.1\.7 drop.* # handle \([0-9]*\)$/\1/p')
  nft delete rule inet zaro-mesh mesh-forward handle "$h"
  run zaro mesh acl list --no-color
  assert_success
  assert_line "  !  Rule 'gone' is recorded but not in the live ruleset: not applied"
  refute_line --partial "Rule 'kept'"
  # The list only tells; the next change of the rules puts it back.
  [ "$(mesh_rules)" = 'iifname "wg0" ip daddr 10.88.1.8 drop' ]
  run zaro mesh acl allow any 10.88.1.9 --port 80 --name new --no-color
  assert_success
  assert_line --index 0 "  !  Rule 'gone' was not in the live ruleset: applied again"
  # Back at its recorded place, in front of the rule recorded after it.
  run mesh_rules
  assert_output "$(printf '%s\n' 'iifname "wg0" ip daddr 10.88.1.7 drop' 'iifname "wg0" ip daddr 10.88.1.8 drop' \
    'iifname "wg0" ip daddr 10.88.1.9 tcp dport 80 accept')"
  run zaro mesh acl list --no-color
  refute_output --partial 'not applied'
  for h in gone kept new; do zaro mesh acl delete --name $h >/dev/null; done
  [ -z "$(mesh_rules)" ]
}

@test "rule names that are not UTF-8 or hold control characters are refused before nft runs" {
  mesh_up
  rm -f /etc/zaro/mesh/acls.json
  nft delete table inet zaro-mesh 2>/dev/null || true
  local name
  for name in $'bad\xff' $'two\nlines' $'red\e[31mname' $'tab\tname'; do
    run zaro mesh acl allow any 10.88.1.2 --name "$name"
    assert_failure
    assert_line --index 0 --partial 'Error: invalid --name "'
  done
  [ ! -e /etc/zaro/mesh/acls.json ]
  ! nft list table inet zaro-mesh 2>/dev/null | grep -q dport
}
