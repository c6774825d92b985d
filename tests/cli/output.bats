# sandbox: systemd
# Views that print names and values from records, the kernel or other
# programs: each is fed an OSC title sequence, a BEL and a byte that is not
# UTF-8, and none of those bytes may reach the terminal as they are (colour
# is off, so no escape byte at all is expected).

load helpers
bats_require_minimum_version 1.5.0

E=$'\e]0;owned\a\xff'
# The same for records that hold JSON text (no invalid UTF-8 there).
J='\u001b]0;owned\u0007'

# Every byte of $output is shown, escaped, or not there; none raw.
refute_raw() {
  if printf '%s' "$output" | LC_ALL=C grep -q $'[\x1b\x07\xff]'; then
    printf '%s' "$output" | od -c | head -20 >&2
    return 1
  fi
}

@test "stored names are escaped in the ingress, webhook, cluster, volume and config views" {
  zaro ingress create --name web --hostname "h$E" --backend 10.0.0.5:8080 || true
  zaro webhook add "https://h.example/$E" --name ops --events "deploy$E" || true
  zaro cluster init --name "c$E" >/dev/null || true
  zaro config set esc.value "v$E" || true
  mkdir -p /var/lib/zaro/volumes
  printf '{"name":"v1","created":"2024-01-01T00:00:00Z","file_backed":false,"mountpoint":"/m%s"}\n' "$J" \
    >/var/lib/zaro/volumes/v1.json
  local view
  while IFS= read -r view; do
    run --separate-stderr zaro --no-color $view
    output+=$stderr
    refute_raw || { echo "raw bytes from: zaro $view" >&2; return 1; }
  done <<'VIEWS'
ingress status
ingress list
webhook list
cluster status
volume inspect v1
config get esc.value
config show
VIEWS
}

@test "a node id from the cluster state is escaped by schedule" {
  [[ -e /var/lib/zaro/cluster/state.json ]] || zaro cluster init >/dev/null
  jq --arg j "n"$'\e]0;owned\a' '.nodes |= (to_entries | map(.key = $j | .value.id = $j) | from_entries)' \
    /var/lib/zaro/cluster/state.json >/run/state.json
  mv /run/state.json /var/lib/zaro/cluster/state.json
  run zaro --no-color cluster schedule web --memory 0 --cpu 0
  assert_output --partial 'n\x1b]0;owned\x07'
  refute_raw
}

@test "values captured from programs are escaped: sysctl, bridges, unit descriptions" {
  # The sandbox has a UTS namespace of its own.
  python3 -c 'import socket; socket.sethostname(b"d\x1b]0;owned\x07\xff")'
  run zaro --no-color tune sysctl get kernel.hostname
  assert_success
  assert_output --partial 'd\x1b]0;owned\x07\xff'
  refute_raw
  run zaro --no-color tune net show
  refute_raw

  ip link add $'b\e]0;o\a\xff' type bridge
  run zaro --no-color net status
  assert_success
  assert_output --partial 'b\x1b]0;o\x07\xff'
  refute_raw

  # systemd refuses a unit file that is not UTF-8: the control characters alone.
  printf '[Unit]\nDescription=desc\e]0;owned\a\n[Service]\nExecStart=/bin/sleep 1000\n' >/etc/systemd/system/esc.service
  systemctl daemon-reload
  systemctl start esc.service
  run zaro --no-color service list
  assert_success
  assert_output --partial 'esc.service'
  refute_raw
}

# With colour on and a terminal to write to, a name that carries the very
# codes the program colours with is shown escaped: only the program's own
# styling (the bold heading, a green "yes") reaches the terminal as codes.
@test "outside colour codes never colour the terminal" {
  zaro ingress create --name red --hostname $'\e[31mRED\e[1mx.example' --backend 10.0.0.5:8080
  # A hand-edited list: create refuses such a name.
  zaro gitops create --name p --provider github --repo https://example.com/r.git --workload web
  jq '.[0].name = "p\u001b[32mGREEN\u001b[0m"' /etc/zaro/gitops/pipelines.json >/run/pipelines.json
  mv /run/pipelines.json /etc/zaro/gitops/pipelines.json
  local view
  for view in "ingress list" "gitops list"; do
    output=$(script -qec "zaro $view" /dev/null)
    [[ $output == *$'\e[1m'* ]] || { echo "no own styling from zaro $view: $output" >&2; return 1; }
    if [[ $output == *$'\e[31mRED'* || $output == *$'\e[32mGREEN'* ]]; then
      printf '%s' "$output" | od -c | head -20 >&2
      return 1
    fi
  done
  output=$(script -qec "zaro ingress list" /dev/null)
  assert_output --partial '\x1b[31mRED\x1b[1mx.example'
  output=$(script -qec "zaro gitops list" /dev/null)
  assert_output --partial 'p\x1b[32mGREEN\x1b[0m'
}
