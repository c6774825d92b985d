# sandbox: systemd
load helpers

setup_file() {
  "$ZARO_SRC/tests/fakes/zaro-runtime-install"
}

teardown() {
  umount /var/lib/zaro/cluster 2>/dev/null || true
  rm -rf /var/lib/zaro/cluster /etc/zaro/mesh
}

host_node() { hostname; }

# Adds a second, empty node to this host's state, as an edited file would.
add_node() {
  local id=$1 mem=${2:-4096} cpu=${3:-4}
  jq --arg id "$id" --argjson mem "$mem" --argjson cpu "$cpu" '.nodes[$id] = {id: $id, name: $id, mesh_ip: "", endpoint: "",
      role: "follower", status: "healthy", resources: {cpu_cores: $cpu, memory_mb: $mem, disk_mb: 10240, containers: 0},
      allocated: {cpu_cores: 0, memory_mb: 0, disk_mb: 0, containers: 0},
      joined_at: "0001-01-01T00:00:00Z", last_heartbeat: "0001-01-01T00:00:00Z"}' \
    /var/lib/zaro/cluster/state.json >/run/state.json
  mv /run/state.json /var/lib/zaro/cluster/state.json
}

@test "outside a cluster: status explains, leave succeeds, the changing commands refuse" {
  run "$ZARO" --no-color cluster status
  assert_success
  assert_output "No cluster configured on this node.
  Initialize with: zaro cluster init --name <name>
  Or join with:    zaro cluster join <leader-ip>"
  run "$ZARO" cluster leave
  assert_success
  assert_output "Not part of a cluster."
  for words in "schedule web" "node drain x" "node remove x"; do
    run "$ZARO" cluster $words
    assert_failure
    assert_output --partial "Error: no cluster configured"
  done
}

@test "init without a mesh: output, files, a second init refused, status" {
  run "$ZARO" --no-color cluster init --name prod
  assert_success
  host=$(host_node)
  cpus=$(grep -c '^processor' /proc/cpuinfo)
  mem=$(( $(awk '/^MemTotal:/ {print $2; exit}' /proc/meminfo) / 1024 ))
  id=$(jq -r .cluster_id /var/lib/zaro/cluster/state.json)
  [[ $id =~ ^[0-9a-f]{32}$ ]]
  assert_output "=== Initializing Zaro Cluster ===

  [1/4] Detecting node resources...
         CPU: $cpus cores, Memory: $mem MB, Disk: 10240 MB
  [2/4] Creating cluster state...
         No mesh detected — cluster will use direct addresses
  [3/4] Persisting cluster state...
  [4/4] Starting health monitor...

  ✓ Cluster initialized.

  Cluster ID:   $id
  Cluster Name: prod
  Node:         $host (leader)
  Resources:    $cpus CPU, $mem MB RAM

  Other nodes can join with:
    zaro cluster join <this-node-ip>"

  [[ $(stat -c %a /var/lib/zaro/cluster/state.json) == 644 ]]
  [[ $(stat -c %a /var/lib/zaro/cluster/config.json) == 644 ]]
  run jq -c --arg h "$host" '[.name, .leader_id == $h, .term, .version, (.nodes | keys), .nodes[$h].role,
      .nodes[$h].status, .nodes[$h].resources.max_containers, .nodes[$h].mesh_ip, .assignments]' \
    /var/lib/zaro/cluster/state.json
  assert_output "[\"prod\",true,0,1,[\"$host\"],\"leader\",\"healthy\",500,\"\",{}]"
  run jq -c . /var/lib/zaro/cluster/config.json
  assert_output "{\"cluster_id\":\"$id\",\"node_id\":\"$host\",\"node_name\":\"$host\",\"raft_port\":7946,\"rpc_port\":7947,\"mesh_enabled\":false}"
  # No line feed at the end of either file.
  [[ $(tail -c1 /var/lib/zaro/cluster/state.json) == "}" ]]

  run "$ZARO" cluster init
  assert_failure
  assert_output --partial "Error: cluster already initialized on this node
  Use 'zaro cluster leave' first to reinitialize"

  run "$ZARO" --no-color cluster status
  assert_success
  assert_output "=== Zaro Cluster Status ===

  Cluster:    prod (${id:0:12}...)
  This Node:  $host
  Leader:     $host

  Resources:
    Nodes:      1 total, 1 healthy
    CPU:        0 / $cpus cores allocated
    Memory:     0 / $mem MB allocated
    Workloads:  0 running"
}

@test "init and join read the mesh configuration; join records a pending follower" {
  mkdir -p /etc/zaro/mesh
  printf '{"node_id":"n","node_ip":"10.88.0.1","endpoint":"192.0.2.7:51820","psk":"c2VjcmV0"}' >/etc/zaro/mesh/config.json
  chmod 600 /etc/zaro/mesh/config.json
  run "$ZARO" --no-color cluster init --single --name ""
  assert_success
  assert_line "         Using mesh IP: 10.88.0.1"
  assert_line "         Single-node mode — Raft consensus skipped"
  assert_line "  Cluster Name: default"
  refute_output --partial "join"
  refute_output --partial "c2VjcmV0"
  host=$(host_node)
  run jq -c --arg h "$host" '[.nodes[$h].mesh_ip, .nodes[$h].endpoint]' /var/lib/zaro/cluster/state.json
  assert_output '["10.88.0.1","192.0.2.7:51820"]'
  run jq .mesh_enabled /var/lib/zaro/cluster/config.json
  assert_output true
  run "$ZARO" cluster join 10.0.0.1
  assert_failure
  assert_output --partial "Error: already part of a cluster
  Use 'zaro cluster leave' first"
  "$ZARO" cluster leave

  run "$ZARO" --no-color cluster join 10.88.0.9 --name worker-1
  assert_success
  assert_output --partial "=== Joining Zaro Cluster ===

  Leader: 10.88.0.9

  [1/3] Detecting node resources...
  [2/3] Registering with cluster leader...
  [3/3] Saving cluster configuration...

  ✓ Joined cluster.

  Node:     worker-1 (follower)
  Leader:   10.88.0.9"
  assert_line "  State will sync with leader automatically."
  run jq -c '[.cluster_id, .node_id, .node_name, .leader_addr, .mesh_enabled]' /var/lib/zaro/cluster/config.json
  assert_output "[\"pending-sync\",\"worker-1\",\"$host\",\"10.88.0.9\",true]"
  run jq -c '[.cluster_id, .name, .leader_id, .nodes["worker-1"].role, .nodes["worker-1"].mesh_ip]' \
    /var/lib/zaro/cluster/state.json
  assert_output '["pending","pending","","follower","10.88.0.1"]'
  run "$ZARO" --no-color cluster status
  assert_line "  Cluster:    pending (pending-sync...)"
  assert_line "  Leader:     "
}

@test "schedule: defaults for 0, a table in status, no room writes nothing, 30 at once lose nothing" {
  "$ZARO" cluster init >/dev/null
  host=$(host_node)
  run "$ZARO" --no-color cluster schedule web --memory 0 --cpu 0
  assert_success
  assert_output "  ✓ Scheduled web on node $host (1 CPU, 256 MB)"
  run jq -c '.assignments.web | [.node_id, .status, .resources, .constraints]' /var/lib/zaro/cluster/state.json
  assert_output "[\"$host\",\"scheduled\",{\"cpu_cores\":1,\"memory_mb\":256},{}]"

  run "$ZARO" --no-color cluster status
  assert_line "    Workloads:  1 running"
  assert_line --regexp "^web +$host +1 +256MB +scheduled +[0-9]{2}:[0-9]{2}:[0-9]{2}$"
  run "$ZARO" -o json cluster status
  assert_output --partial '"memory": "256MB"'

  cp /var/lib/zaro/cluster/state.json /run/before.json
  run "$ZARO" cluster schedule huge --memory 99999999
  assert_failure
  assert_output --partial "Error: scheduling failed: no eligible nodes found for workload \"huge\" (need 99999999MB RAM, 1 CPU)"
  cmp /run/before.json /var/lib/zaro/cluster/state.json

  # Scheduling a workload again moves its allocation, it does not add to it.
  "$ZARO" cluster schedule web --memory 512 >/dev/null
  run jq --arg h "$host" '.nodes[$h].allocated.memory_mb' /var/lib/zaro/cluster/state.json
  assert_output 512

  # Room for all of them, whatever this host's core count.
  add_node big 100000 64
  for i in $(seq 1 30); do "$ZARO" cluster schedule "w$i" --memory 1 >/dev/null & done
  wait
  run jq -c '[(.assignments | length), ([.nodes[].allocated.memory_mb] | add),
      ([.nodes[].allocated.containers] | add), .version]' /var/lib/zaro/cluster/state.json
  assert_output "[31,542,31,33]"
}

@test "node drain: moves workloads, fails whole when one cannot move, marks an empty node draining" {
  "$ZARO" cluster init >/dev/null
  host=$(host_node)
  "$ZARO" cluster schedule a --memory 100 >/dev/null
  "$ZARO" cluster schedule b --memory 100 >/dev/null

  # The only node: nowhere to go, nothing saved.
  cp /var/lib/zaro/cluster/state.json /run/before.json
  run "$ZARO" --no-color cluster node drain "$host"
  assert_failure
  assert_output --partial "Draining node: $host"
  assert_output --partial "Error: drain failed: failed to reschedule a: no eligible nodes found for workload \"a\" (need 100MB RAM, 1 CPU)"
  cmp /run/before.json /var/lib/zaro/cluster/state.json

  add_node spare
  run "$ZARO" --no-color cluster node drain "$host"
  assert_success
  assert_output "Draining node: $host

  ✓ Rescheduled: a → spare
  ✓ Rescheduled: b → spare

  ✓ Node $host drained."
  run jq -c --arg h "$host" '[.nodes[$h].status, .nodes[$h].allocated.memory_mb, .nodes.spare.allocated.memory_mb,
      .assignments.a.node_id, .version]' /var/lib/zaro/cluster/state.json
  assert_output '["draining",0,200,"spare",7]'

  run "$ZARO" --no-color cluster node drain spare
  assert_failure
  assert_output --partial "drain failed: failed to reschedule a"

  "$ZARO" cluster leave >/dev/null
  "$ZARO" cluster init >/dev/null
  run "$ZARO" --no-color cluster node drain "$host"
  assert_success
  assert_line "  No workloads to drain."
  run jq -r --arg h "$host" '.nodes[$h].status' /var/lib/zaro/cluster/state.json
  assert_output draining
}

@test "node remove: warns on an incomplete drain, names what stays placed, refuses an unknown node" {
  "$ZARO" cluster init >/dev/null
  host=$(host_node)
  "$ZARO" cluster schedule a --memory 100 >/dev/null
  "$ZARO" cluster schedule b --memory 100 >/dev/null
  # Room for a, not for b as well.
  add_node spare 150
  run "$ZARO" --no-color cluster node rm "$host"
  assert_success
  assert_output "  Warning: drain incomplete: failed to reschedule b: no eligible nodes found for workload \"b\" (need 100MB RAM, 1 CPU)
  Rescheduled: a → spare
  Warning: workloads still placed on removed node $host: b
  ✓ Node $host removed from cluster."
  run jq -c '[(.nodes | keys), .assignments.a.node_id, .assignments.b.node_id, .nodes.spare.allocated.memory_mb]' \
    /var/lib/zaro/cluster/state.json
  assert_output "[[\"spare\"],\"spare\",\"$host\",100]"

  cp /var/lib/zaro/cluster/state.json /run/before.json
  run "$ZARO" cluster node remove ghost
  assert_failure
  assert_output --partial '  Warning: drain incomplete: node "ghost" not found'
  assert_output --partial 'Error: failed to remove node: node "ghost" not found'
  cmp /run/before.json /var/lib/zaro/cluster/state.json
}

@test "a node whose figure is no 64-bit integer or whose id is not its key is set aside by name, kept as it stands, and removable" {
  "$ZARO" cluster init --single >/dev/null
  # Each row: the field changed, its value, and why the node is skipped. A
  # record whose id is not its key, chosen by the one, would not be found by the other.
  local field value why
  while IFS='|' read -r field value why; do
    add_node huge
    jq --argjson v "$value" "$field = \$v" /var/lib/zaro/cluster/state.json >/run/state.json
    mv /run/state.json /var/lib/zaro/cluster/state.json
    run "$ZARO" --no-color cluster status
    assert_success
    assert_line --index 0 "Warning: node \"huge\" skipped: $why"
    assert_line "    Nodes:      1 total, 1 healthy"
    run "$ZARO" --no-color cluster schedule w1 --memory 16
    assert_success
    assert_line --regexp "Scheduled w1 on node $(host_node) "
    # Written back untouched beside the change.
    [ "$(jq -c "$field" /var/lib/zaro/cluster/state.json)" = "$(jq -cn --argjson v "$value" '$v')" ]
    run "$ZARO" --no-color cluster node remove huge
    assert_success
    assert_line "  ✓ Node huge removed from cluster."
    [ "$(jq -c '.nodes | has("huge")' /var/lib/zaro/cluster/state.json)" = false ]
  done <<'ROWS'
.nodes.huge.resources.memory_mb|18446744073709551615|memory_mb: expected an integer
.nodes.huge.resources.memory_mb|1e30|memory_mb: expected an integer
.nodes.huge.resources.memory_mb|4096.7|memory_mb: expected an integer
.nodes.huge.resources.memory_mb|"4096"|memory_mb: expected an integer
.nodes.huge.id|"other"|its id "other" differs from its key
ROWS
  # A state that cannot be read at all fails every view that reads it.
  echo '{"nodes": {"a":' >/var/lib/zaro/cluster/state.json
  for cmd in status "schedule w2" "node remove a"; do
    run "$ZARO" cluster $cmd
    assert_failure
    assert_output --partial "state.json"
  done
  # node list reads the node VMs: a VMs directory it cannot read is no empty list.
  rm -rf /var/lib/zaro/vms
  touch /var/lib/zaro/vms
  run "$ZARO" cluster node list
  assert_failure
  assert_output --partial "failed to list the node VMs"
  rm /var/lib/zaro/vms
}

@test "a damaged membership record is an error naming it; init and join never replace the state" {
  local C=/var/lib/zaro/cluster
  local cases=(
    'printf garbage >$C/config.json'
    'printf "{\"cluster_id\": \"ab" >$C/config.json'
    'printf "[]" >$C/config.json'
    'printf "{\"raft_port\": \"x\"}" >$C/config.json'
    ': >$C/config.json'
    'rm $C/config.json; mkdir $C/config.json'
  )
  local c
  for c in "${cases[@]}"; do
    "$ZARO" cluster init >/dev/null
    "$ZARO" cluster schedule web >/dev/null
    eval "$c"
    cp $C/state.json /run/before.json
    run "$ZARO" cluster status
    assert_failure 1
    assert_line --index 0 --partial "Error: cluster membership record is unreadable: "
    assert_line --index 0 --partial "$C/config.json"
    for words in init "join 10.0.0.1"; do
      run "$ZARO" cluster $words
      assert_failure 1
      assert_line --index 0 --partial "Error: cluster membership record is unreadable: "
      assert_line --index 1 "  Repair it, or use 'zaro cluster leave' to remove this node's cluster files"
      cmp /run/before.json $C/state.json
    done
    run "$ZARO" --no-color cluster leave
    assert_success
    assert_line --index 0 --partial "  Warning: cluster membership record is unreadable: "
    assert_line --index 1 "Leaving cluster (unknown)..."
    [[ ! -e $C ]]
  done

  # A state file without a membership record (an init killed half-way, a
  # record deleted by hand): kept by init and join, removed by leave.
  "$ZARO" cluster init >/dev/null
  "$ZARO" cluster schedule web >/dev/null
  rm $C/config.json
  cp $C/state.json /run/before.json
  for words in init "join 10.0.0.1"; do
    run "$ZARO" cluster $words
    assert_failure 1
    assert_line --index 0 "Error: cluster state $C/state.json exists without a membership record"
    assert_line --index 1 "  Use 'zaro cluster leave' first to remove it"
    cmp /run/before.json $C/state.json
  done
  run "$ZARO" --no-color cluster leave
  assert_success
  assert_line --index 0 "  Warning: cluster state $C/state.json exists without a membership record"
  [[ ! -e $C ]]

  # A damaged state file is named too, not taken for no cluster.
  "$ZARO" cluster init >/dev/null
  printf '{"nodes": {' >$C/state.json
  for words in "schedule web" "node drain x" "node remove x"; do
    run "$ZARO" cluster $words
    assert_failure 1
    assert_line --index 0 --partial "Error: cluster state is unreadable: $C/state.json: invalid JSON: "
  done
}

@test "init whose membership record cannot be written leaves no state behind" {
  # Room for the state file, none for the record after it.
  mkdir -p /var/lib/zaro/cluster
  mount -t tmpfs -o size=4k tmpfs /var/lib/zaro/cluster
  run "$ZARO" cluster init
  assert_failure 1
  assert_output --partial "Error: failed to save config: "
  [[ -z $(ls -A /var/lib/zaro/cluster) ]]
  umount /var/lib/zaro/cluster
  run "$ZARO" --no-color cluster init
  assert_success
  assert_line "  ✓ Cluster initialized."
}

@test "negative requests are refused at the flag and leave the state as it was" {
  "$ZARO" cluster init >/dev/null
  cp /var/lib/zaro/cluster/state.json /run/before.json
  local cases=(
    '--cpu|-8|--cpu -8'
    '--memory|-100|--memory -100'
    '--cpu|-2|--cpu -2 --memory -2000'
    '--memory|-1|--memory=-1 --cpu 1'
  )
  local c flag value words
  for c in "${cases[@]}"; do
    IFS='|' read -r flag value words <<<"$c"
    run "$ZARO" cluster schedule web $words
    assert_failure 1
    assert_line --index 0 "Error: invalid argument \"$value\" for \"$flag\" flag: must not be negative"
    cmp /run/before.json /var/lib/zaro/cluster/state.json
  done
}

@test "leave removes the cluster directory" {
  "$ZARO" cluster init >/dev/null
  id=$(jq -r .cluster_id /var/lib/zaro/cluster/config.json)
  run "$ZARO" --no-color cluster leave
  assert_success
  assert_output "Leaving cluster ${id:0:12}...
  ✓ Left cluster. Local state removed."
  [[ ! -e /var/lib/zaro/cluster ]]
  run "$ZARO" cluster leave
  assert_output "Not part of a cluster."
}

# A systemctl first on the PATH that counts how many run at once.
counting_systemctl() {
  mkdir -p /run/count
  echo 0 >/run/count/running
  echo 0 >/run/count/peak
  cat >/run/count/systemctl <<'EOF'
#!/bin/bash
exec 9>>/run/count/lock
flock 9; n=$(( $(cat /run/count/running) + 1 )); echo $n >/run/count/running
(( n > $(cat /run/count/peak) )) && echo $n >/run/count/peak; flock -u 9
sleep 0.3
/usr/bin/systemctl "$@"; rc=$?
flock 9; echo $(( $(cat /run/count/running) - 1 )) >/run/count/running; flock -u 9
exit $rc
EOF
  chmod +x /run/count/systemctl
}

@test "node add: real VM units, one failing, a bounded pool, then node list" {
  # The second node cannot get its directory.
  mkdir -p /var/lib/zaro/vms
  touch /var/lib/zaro/vms/zaro-node-prod-0002
  counting_systemctl
  run env PATH="/run/count:$PATH" "$ZARO" cluster node add --count 3 --cluster prod --parallel 2 --memory 64M
  assert_success
  assert_line --index 0 "Adding 3 nodes to cluster prod"
  assert_line "  Image:  zaro/k8s-node"
  assert_line "  Memory: 64M per node"
  assert_line "  CPUs:   1 per node"
  assert_output --partial $'\r  Created: 1/3 nodes\r  Created: 2/3 nodes\n'
  assert_line "  Error: node zaro-node-prod-0002: failed to create VM: failed to create VM directory: refusing to use /var/lib/zaro/vms/zaro-node-prod-0002: it is not a directory (exit status 1)"
  assert_line --regexp '^Completed: 2/3 nodes in [0-9.]+(ms|s)$'
  assert_line --regexp '^Rate: [0-9]+\.[0-9] nodes/second$'
  assert_line "  kubectl get nodes -l zaro.io/cluster=prod"
  [[ $(cat /run/count/peak) == 2 ]]

  for n in 0001 0003; do
    wait_for_unit_active "zaro-vm@zaro-node-prod-$n.service"
    run cat "/var/lib/zaro/vms/zaro-node-prod-$n/environment"
    assert_output "K8S_CLUSTER=prod
K8S_NODE_NAME=zaro-node-prod-$n"
    grep -q -- '--memory=64M' "/etc/systemd/system/zaro-vm@zaro-node-prod-$n.service"
    grep -q -- '--image=zaro/k8s-node' "/etc/systemd/system/zaro-vm@zaro-node-prod-$n.service"
  done
  [[ ! -e /etc/systemd/system/zaro-vm@zaro-node-prod-0002.service ]]

  "$ZARO" vm create zaro-node >/dev/null
  "$ZARO" vm create zaro-node-x --memory 2G >/dev/null
  # Cells compared one by one: the column widths follow the widest cell.
  run bash -c "'$ZARO' cluster node ls | awk '{print \$1, \$2, \$3, \$4, \$5, \$6, \$7}'"
  assert_success
  assert_output "NAME STATUS ROLES AGE VERSION MEMORY CPU
zaro-node-prod-0001 active <none> 1h v1.29.0 512M 1
zaro-node-prod-0003 active <none> 1h v1.29.0 512M 1
zaro-node-x stopped <none> 1h v1.29.0 512M 1"
}

@test "node add: bad counts, pools and cluster names are refused before any VM" {
  for args in "--count -1" "--parallel 0" "--cpu 0" "--cluster a/b" "--cluster x;y"; do
    run "$ZARO" cluster node add $args
    assert_failure
    assert_output --partial "Error: "
    refute_output --partial "Adding"
  done
  run "$ZARO" cluster node add --count -1
  assert_line --index 0 'Error: invalid argument "-1" for "-c, --count" flag: must not be negative'
  run "$ZARO" cluster node add --parallel 0
  assert_line --index 0 'Error: invalid argument "0" for "--parallel" flag: must be at least 1'
  run "$ZARO" cluster node add --cpu 0
  assert_line --index 0 'Error: invalid argument "0" for "--cpu" flag: must be at least 1'
  run "$ZARO" cluster node add --cluster a/b
  assert_output --partial 'invalid VM name "zaro-node-a/b-0001"'
  [[ ! -e /var/lib/zaro/vms/zaro-node-a ]]

  run "$ZARO" cluster node add --count 0
  assert_success
  assert_line "Adding 0 nodes to cluster default"
  assert_line --regexp '^Completed: 0/0 nodes in '
  refute_output --partial kubectl
}

@test "node add where every node fails: each cause shown, exit non-zero" {
  run "$ZARO" cluster node add --count 2 --cluster bad --memory lots
  assert_failure 1
  assert_line --regexp '^  Error: node zaro-node-bad-0001: failed to create VM: invalid memory limit .+ \(exit status 1\)$'
  assert_line --regexp '^  Error: node zaro-node-bad-0002: failed to create VM: invalid memory limit .+ \(exit status 1\)$'
  assert_line --regexp '^Completed: 0/2 nodes in '
  assert_line --index -1 "no node was added: all 2 failed"
  refute_output --partial kubectl
  [[ ! -e /var/lib/zaro/vms/zaro-node-bad-0001 ]]
}

@test "node add runs this program, not a zaro found on the PATH" {
  mkdir -p /run/impostor
  printf '#!/bin/sh\ntouch /run/impostor/ran\nexit 0\n' >/run/impostor/zaro
  chmod +x /run/impostor/zaro
  run env PATH="/run/impostor:$PATH" "$ZARO" cluster node add --cluster solo
  assert_success
  assert_line --regexp '^Completed: 1/1 nodes'
  [[ ! -e /run/impostor/ran ]]
  wait_for_unit_active zaro-vm@zaro-node-solo-0001.service
}
