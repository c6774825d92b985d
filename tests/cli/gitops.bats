# sandbox: systemd
load helpers
bats_require_minimum_version 1.5.0

FILE=/etc/zaro/gitops/pipelines.json
URL=http://127.0.0.1:9090

setup_file() {
  git config --global user.email t@example.com
  git config --global user.name Tester
  git config --global init.defaultBranch main
}

# A bare repository over file:// with one commit; $2 is the manifest text (none when empty).
make_repo() {
  rm -rf "/srv/git/$1.git" "/srv/work/$1"
  mkdir -p /srv/git /srv/work
  git init -q --bare "/srv/git/$1.git"
  git clone -q "file:///srv/git/$1.git" "/srv/work/$1" 2>/dev/null
  echo one >"/srv/work/$1/README"
  [ -z "$2" ] || printf '%s\n' "$2" >"/srv/work/$1/zaro-manifest.yaml"
  git -C "/srv/work/$1" add -A && git -C "/srv/work/$1" commit -qm "first commit"
  git -C "/srv/work/$1" push -q origin main
}

new_commit() {
  echo "$2" >>"/srv/work/$1/README"
  git -C "/srv/work/$1" commit -qam "$2" && git -C "/srv/work/$1" push -q origin main
}

sign() { printf 'sha256=%s' "$(printf '%s' "$2" | openssl dgst -sha256 -hmac "$1" | sed 's/^.* //')"; }

# post PROVIDER BODY [HEADER...]: prints "status body".
post() {
  local provider=$1 body=$2
  shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  curl -s -o /run/reply -w '%{http_code}' -X POST "${args[@]}" --data-binary "$body" "$URL/hooks/$provider"
  printf ' %s' "$(cat /run/reply)"
}

# start_stall PORT: a loopback server that accepts connections and never
# answers; its pid in $stall.
start_stall() {
  python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])' "$1" >/dev/null 2>&1 3>&- &
  stall=$!
  wait_until 100 bash -c "echo >/dev/tcp/127.0.0.1/$1"
}

start_service() {
  zaro gitops install-service >/dev/null
  systemctl start zaro-gitops.service
  wait_until 300 curl -sf -o /dev/null "$URL/healthz"
}

@test "create, list, status, logs, delete: the file, its mode, and what is refused" {
  run zaro gitops create --name web --repo https://bob:pa55@git.example.com/org/web.git --provider github \
    --workload web --secret s3cret --no-color
  assert_success
  assert_line "  ✓ GitOps pipeline 'web' created."
  assert_line "     Repo:     https://bob:***@git.example.com/org/web.git"
  assert_line "     Secret:   (configured)"
  assert_line "    URL:          http://<your-host>:9090/hooks/github"
  assert_line "    Secret:       (the secret you provided)"
  refute_output --partial pa55
  refute_output --partial s3cret
  [ "$(stat -c %a "$FILE")" = 600 ]
  [ "$(stat -c %a /var/lib/zaro/gitops/web)" = 755 ]
  [ "$(jq -r '.[0] | keys_unsorted | join(",")' "$FILE")" = name,repo_url,provider,branch,secret,workload,poll_interval,created_at,enabled ]
  [ "$(jq -r '.[0] | "\(.repo_url) \(.branch) \(.secret) \(.enabled)"' "$FILE")" = \
    "https://bob:pa55@git.example.com/org/web.git main s3cret true" ]
  [ "$(tail -c 1 "$FILE")" = "]" ]

  # Without --secret a webhook pipeline gets one, shown once.
  run zaro gitops create --name lab --repo https://gitlab.example.com/g/p --provider gitlab --workload lab --no-color
  assert_success
  secret=$(jq -r '.[1].secret' "$FILE")
  [[ "$secret" =~ ^[0-9a-f]{64}$ ]]
  assert_line "    Secret Token: $secret"
  run zaro gitops create --name svn1 --repo file:///srv/svn/x --provider svn --workload w --poll-interval 0 --no-color
  assert_success
  assert_line "     Poll:     every 60s"
  [ "$(jq -r '.[2] | "\(.poll_interval) \(.secret)"' "$FILE")" = "60 null" ]

  cp "$FILE" /run/before
  cases=(
    "--name web --repo r --provider github --workload w|pipeline \"web\" already exists — delete it first"
    "--name x --repo r --provider GitHub --workload w|invalid provider \"GitHub\" (valid: github, gitlab, bitbucket, svn)"
    "--name x --repo r --provider github|--name, --repo, --provider, and --workload are required"
    "--name ../../.. --repo r --provider github --workload w|invalid pipeline name \"../../..\""
    "--name a/b --repo r --provider github --workload w|invalid pipeline name \"a/b\""
    "--name x --repo r --provider github --workload w --branch -x|invalid branch name \"-x\""
    "--name x --repo r --provider github --workload w --branch a..b|invalid branch name \"a..b\""
    "--name x --repo r --provider github --workload=-h|invalid workload: invalid name \"-h\""
    "--name x --repo r --provider github --workload ../../etc|invalid workload: invalid name \"../../etc\""
    "--name x --repo r --provider github --workload w/x|invalid workload: invalid name \"w/x\""
  )
  for c in "${cases[@]}"; do
    read -ra args <<<"${c%%|*}"
    run zaro gitops create "${args[@]}"
    assert_failure
    assert_output --partial "Error: ${c#*|}"
    cmp "$FILE" /run/before
  done
  # Text the file cannot keep as it is (it stores UTF-8) is refused.
  for flag in name repo workload branch secret; do
    args=(--name x --repo r --provider github --workload w)
    args+=("--$flag" $'caf\xe9')
    run zaro gitops create "${args[@]}"
    assert_failure
    assert_output --partial "Error: --$flag is not valid UTF-8"
    cmp "$FILE" /run/before
  done
  [ ! -e /var/lib/zaro/gitops/x ] && [ ! -e /var/lib/zaro/gitops/a ] && [ -z "$(ls /var/lib/zaro/gitops | grep caf)" ]

  run zaro gitops list --no-color
  assert_success
  assert_line --index 0 --regexp '^NAME +PROVIDER +REPO +BRANCH +WORKLOAD +ENABLED +CREATED$'
  assert_line --index 1 --regexp '^web +github +https://bob:\*\*\*@git.example.com/org/web.git +main +web +yes +[0-9-]+ [0-9:]+$'
  run zaro gitops status --no-color
  assert_line "  Pipelines: 3 configured"
  assert_line "  Server:    stopped"
  assert_line --regexp '^web +github +web +- +never +- +-$'
  run zaro gitops logs web
  assert_output 'No deploy history for pipeline "web".'
  run zaro gitops logs
  assert_failure
  assert_output --partial "Error: --name is required"

  # A record written by hand with a hostile name is removed; nothing outside goes with it.
  mkdir -p /var/lib/keep && touch /var/lib/keep/marker
  jq '. + [{"name":"../../keep","repo_url":"r","provider":"github","branch":"main","workload":"w","created_at":"","enabled":true}]' \
    "$FILE" >/run/f && cp /run/f "$FILE"
  run zaro gitops delete --name ../../keep
  assert_success
  [ -e /var/lib/keep/marker ]
  run zaro gitops delete web extra --no-color
  assert_success
  assert_output "  ✓ GitOps pipeline 'web' deleted."
  [ ! -e /var/lib/zaro/gitops/web ]
  run zaro gitops rm nope
  assert_failure
  assert_output --partial 'Error: pipeline "nope" not found'
  zaro gitops delete lab && zaro gitops delete svn1
  [ "$(cat "$FILE")" = "[]" ]

  # An unreadable file is never replaced by one holding only the new pipeline.
  printf '[{"name":' >"$FILE"
  run zaro gitops create --name n --repo r --provider github --workload w
  assert_failure
  assert_output --partial "failed to load pipeline config"
  [ "$(cat "$FILE")" = '[{"name":' ]
  run zaro gitops delete n
  assert_output --partial "Error: no pipelines configured"

  # Thirty creates at once lose none.
  echo '[]' >"$FILE"
  for i in $(seq 1 30); do zaro gitops create --name "p$i" --repo r --provider svn --workload w >/dev/null & done
  wait
  [ "$(jq length "$FILE")" = 30 ]
  rm -f "$FILE"
}

@test "create shows the repository, branch and workload with terminal controls escaped" {
  run zaro gitops create --name ctl --repo $'https://git.example.com/\e[2Jr.git' --provider github --workload w \
    --no-color
  assert_success
  assert_line '     Repo:     https://git.example.com/\x1b[2Jr.git'
  refute_output --partial $'\e[2J'
  zaro gitops delete ctl >/dev/null
}

@test "a delete that cannot remove the pipeline's checkout says so and exits 1" {
  # A checkout left under the name would be what a new pipeline of that name syncs.
  zaro gitops create --name held --repo r --provider github --workload w >/dev/null
  mkdir -p /var/lib/zaro/gitops/held/sub
  mount -t tmpfs none /var/lib/zaro/gitops/held/sub
  run zaro gitops delete held
  umount /var/lib/zaro/gitops/held/sub
  assert_failure
  assert_output --partial "Error: failed to remove pipeline data directory: "
  refute_output --partial "deleted"
  [ "$(jq -c 'map(.name)' "$FILE")" = "[]" ]
  [ -d /var/lib/zaro/gitops/held ]
}

@test "install-service: the unit byte for byte, and systemd-analyze verify" {
  run zaro gitops install-service --no-color
  assert_success
  assert_line "  ✓ Systemd service installed: /etc/systemd/system/zaro-gitops.service"
  cat >/run/want <<'UNIT'
[Unit]
Description=Zaro GitOps Webhook Server
Documentation=https://docs.zaro.dev/gitops
After=network.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/usr/local/bin/zaro gitops serve
Restart=always
RestartSec=5s
LimitNOFILE=65535

# Security hardening
ProtectSystem=strict
ProtectHome=yes
ReadWritePaths=-/etc/zaro -/var/lib/zaro -/var/lib/machines -/etc/systemd/system
NoNewPrivileges=yes

[Install]
WantedBy=multi-user.target
UNIT
  cmp /run/want /etc/systemd/system/zaro-gitops.service
  [ "$(stat -c %a /etc/systemd/system/zaro-gitops.service)" = 644 ]
  run systemd-analyze verify /etc/systemd/system/zaro-gitops.service
  assert_success
  refute_output
  [ "$(systemctl is-enabled zaro-gitops.service)" = disabled ]
}

@test "manual sync: clone, then fetch, reset and clean; failures are recorded and exit 1" {
  echo '[]' >"$FILE"
  make_repo plain ""
  zaro gitops create --name plain --repo file:///srv/git/plain.git --provider github --workload missing --secret s >/dev/null
  run zaro gitops sync plain --no-color
  assert_failure
  assert_line "  [plain] Cloning/pulling file:///srv/git/plain.git..."
  assert_line "  [plain] No zaro-manifest found, restarting workload..."
  assert_line '  ✗ Sync failed: restart failed: workload "missing" not found (exit status 1)'
  [ "$(git -C /var/lib/zaro/gitops/plain/repo rev-parse --is-shallow-repository)" = true ]
  head=$(git -C /srv/work/plain rev-parse HEAD)
  [ "$(jq -r '.[0].last_sync | "\(.commit) \(.status) \(.trigger) \(.id | startswith("plain-"))"' "$FILE")" = \
    "$head failed manual true" ]

  # The second sync updates in place: new commit, local files gone.
  new_commit plain two
  touch /var/lib/zaro/gitops/plain/repo/stray
  run zaro gitops sync --name plain
  assert_failure
  [ ! -e /var/lib/zaro/gitops/plain/repo/stray ]
  [ "$(git -C /var/lib/zaro/gitops/plain/repo rev-parse HEAD)" = "$(git -C /srv/work/plain rev-parse HEAD)" ]
  run zaro gitops logs plain --limit 1 --no-color
  assert_line --index 2 --regexp "^plain-[0-9]+ +failed +$(git -C /srv/work/plain rev-parse HEAD | cut -c1-10) +main +manual +[0-9-]+ [0-9:]+ +[0-9.]+m?s +-$"
  [ "${#lines[@]}" = 3 ]

  # Outside words never become options of git; a hand-edited branch is refused.
  zaro gitops create --name evil --repo '--upload-pack=touch /run/pwned' --provider github --workload w --secret s >/dev/null
  run zaro gitops sync evil
  assert_failure
  assert_output --partial "clone/pull failed: git clone: "
  [ ! -e /run/pwned ]
  jq '(.[] | select(.name == "plain") | .branch) = "--upload-pack=touch /run/pwned2"' "$FILE" >/run/f && cp /run/f "$FILE"
  run zaro gitops sync plain
  assert_failure
  assert_output --partial 'clone/pull failed: invalid branch name "--upload-pack=touch /run/pwned2"'
  [ ! -e /run/pwned2 ]
  # A checkout that is no git tree makes the clone fail.
  rm -rf /var/lib/zaro/gitops/evil/repo && mkdir -p /var/lib/zaro/gitops/evil/repo/x
  jq '(.[] | select(.name == "evil") | .repo_url) = "file:///srv/git/plain.git"' "$FILE" >/run/f && cp /run/f "$FILE"
  run zaro gitops sync evil
  assert_output --partial "clone/pull failed: git clone: "
  zaro gitops delete plain >/dev/null && zaro gitops delete evil >/dev/null
}

@test "the deploy step: names never become options, manifests are files of the checkout, failures say why" {
  echo '[]' >"$FILE"
  make_repo m ""
  zaro gitops create --name m --repo file:///srv/git/m.git --provider github --workload w --secret s >/dev/null
  # A workload name edited into the file by hand reaches the child after "--", never as its option.
  jq '(.[0].workload) = "-h"' "$FILE" >/run/f && cp /run/f "$FILE"
  run zaro gitops sync m
  assert_failure
  [ "$(jq -r '.[0].last_sync | "\(.status) \(.error)"' "$FILE")" = \
    'failed restart failed: workload "-h" not found (exit status 1)' ]

  # A manifest that is a link would hand the child a file of the host.
  jq '(.[0].workload) = "w"' "$FILE" >/run/f && cp /run/f "$FILE"
  printf '[workload]\nname = "w"\nimage = "busybox"\n' >/root/secret.toml
  (cd /srv/work/m && ln -s /root/secret.toml zaro-manifest.yaml && mkdir Zarofile && touch Zarofile/x &&
    git add -A && git commit -qm link && git push -q origin main)
  run zaro gitops sync m --no-color
  assert_failure
  assert_line '  ✗ Sync failed: deploy failed: manifest zaro-manifest.yaml is a symbolic link, not a regular file'
  [ "$(jq -r '.[0].last_sync.commit' "$FILE")" = "$(git -C /srv/work/m rev-parse HEAD)" ]
  (cd /srv/work/m && git rm -q zaro-manifest.yaml && git commit -qm unlink && git push -q origin main)
  run zaro gitops sync m --no-color
  assert_line '  ✗ Sync failed: deploy failed: manifest Zarofile is not a regular file'
  [ "$(jq -r '.workloads.w // "none"' /var/lib/zaro/workload-state.json 2>/dev/null || echo none)" = none ]
  zaro gitops delete m >/dev/null
}

@test "a child that writes 77 KB of warnings before its error: the error is recorded and shown, every warning too" {
  mkdir -p "${FILE%/*}"
  echo '[]' >"$FILE"
  make_repo loud ""
  zaro gitops create --name loud --repo file:///srv/git/loud.git --provider github --workload w --secret s >/dev/null
  # The program the sync runs as its child, in a mount namespace of this
  # sync alone: 1100 warning lines, then the error, styled as on a terminal.
  cp "$(command -v zaro)" /run/zaro-real
  cat >/run/zaro-loud <<'SH'
#!/bin/sh
i=0
while [ $i -lt 1100 ]; do
  echo "Warning: a warning line of seventy bytes, one of very many, number $i" >&2
  i=$((i + 1))
done
printf '\033[31mError:\033[0m the real cause\n' >&2
exit 1
SH
  chmod 755 /run/zaro-loud
  run --separate-stderr unshare -m sh -c \
    'mount --bind /run/zaro-loud /usr/local/bin/zaro && exec /run/zaro-real gitops sync loud --no-color'
  assert_failure
  assert_line '  ✗ Sync failed: restart failed: the real cause (exit status 1)'
  [ "$(jq -r '.[0].last_sync | "\(.status) \(.error)"' "$FILE")" = 'failed restart failed: the real cause (exit status 1)' ]
  # The terminal gets all the child wrote, its styles escaped.
  [ "$(grep -c '^Warning: a warning line' <<<"$stderr")" = 1100 ]
  grep -qF 'Warning: a warning line of seventy bytes, one of very many, number 1099' <<<"$stderr"
  grep -qF '\x1b[31mError:\x1b[0m the real cause' <<<"$stderr"
  zaro gitops delete loud >/dev/null
}

@test "a sync killed half-way is finished by the next, which ends on the remote tree" {
  echo '[]' >"$FILE"
  make_repo k ""
  # Enough files that a clone or a reset takes a while.
  python3 -c 'for i in range(3000): open(f"/srv/work/k/f{i:04d}", "w").write(str(i) * 300)'
  git -C /srv/work/k add -A && git -C /srv/work/k commit -qm many && git -C /srv/work/k push -q origin main
  zaro gitops create --name k --repo file:///srv/git/k.git --provider github --workload missing --secret s >/dev/null
  R=/var/lib/zaro/gitops/k/repo
  zaro gitops sync k >/dev/null 2>&1 || true
  # What a kill during `git reset --hard` leaves: git's index lock and a file cut short.
  new_commit k two
  : >$R/.git/index.lock
  head -c 10 $R/f0001 >/run/part && cp /run/part $R/f0001
  run zaro gitops sync k
  assert_output --partial 'restart failed: workload "missing" not found'
  refute_output --partial 'index.lock'
  same_tree k

  # Real kills at random points of first clones and of updates. (The checkout
  # is moved away, not removed: a killed sync's git may still write in it.)
  for i in 1 2 3 4 5 6 7 8; do
    # (A kill during a clone leaves no checkout to move.)
    ((i % 3)) || [ ! -e $R ] || mv $R /var/lib/zaro/gitops/k-old-$i
    python3 -c "for i in range(0, 3000, 7): open(f'/srv/work/k/f{i:04d}', 'a').write('$i' * 50)"
    git -C /srv/work/k commit -qam "round $i" && git -C /srv/work/k push -q origin main
    zaro gitops sync k >/dev/null 2>&1 &
    pid=$!
    sleep "0.$((RANDOM % 3))$((RANDOM % 10))"
    kill -9 $pid 2>/dev/null || true
    wait $pid || true
  done
  run zaro gitops sync k
  assert_output --partial 'restart failed: workload "missing" not found'
  same_tree k
  [ "$(jq -r '.[0].last_sync.commit' "$FILE")" = "$(git -C /srv/work/k rev-parse HEAD)" ]
  [ -z "$(find $R/.git -name '*.lock')" ]
  [ -z "$(ls -A /var/lib/zaro/gitops/k | grep -v -x -e repo -e .sync.lock -e .sync.stamp)" ]
  # Nothing that a killed sync started runs on.
  [ -z "$(grep -l -a ZARO_GITOPS_SYNC= /proc/[0-9]*/environ 2>/dev/null || true)" ]
  zaro gitops delete k >/dev/null
  rm -rf /var/lib/zaro/gitops/k-old-*
}

@test "a remote that never answers: each run ends at its limit, the failure is recorded, the next sync runs" {
  echo '[]' >"$FILE"
  start_stall 9911
  zaro gitops create --name st --repo http://127.0.0.1:9911/org/st.git --provider github --workload w --secret key >/dev/null
  # limits | what ends the run
  cases=(
    "run_timeout: 3s|timed out after 3s"
    "low_speed_time: 2s|Operation too slow"
  )
  for c in "${cases[@]}"; do
    printf 'gitops:\n  %s\n' "${c%%|*}" >/etc/zaro/config.yaml
    t0=$(date +%s)
    run timeout 60 zaro gitops sync st
    assert_failure
    (( $(date +%s) - t0 < 30 )) || { echo "${c%%|*}: the sync took $(( $(date +%s) - t0 ))s"; false; }
    assert_output --partial "clone/pull failed: git clone: "
    assert_output --partial "${c#*|}"
    [[ "$(jq -r '.[0].last_sync.error' "$FILE")" == *"${c#*|}"* ]]
    # Nothing of the run is left: no git, the lock free, no half clone.
    [ -z "$(pgrep -f 'git.*127\.0\.0\.1:9911' || true)" ]
    flock -n /var/lib/zaro/gitops/st/.sync.lock true
    [ ! -e /var/lib/zaro/gitops/st/repo ] && [ ! -e /var/lib/zaro/gitops/st/.repo.clone ]
  done
  [ "$(jq -r '.[0].history | length' "$FILE")" = 2 ]

  # The receiver's slot is free again after a stalled sync: the next push syncs too.
  printf 'gitops:\n  run_timeout: 2s\n' >/etc/zaro/config.yaml
  zaro gitops serve --port 9192 >/run/serve.log 2>&1 3>&- &
  serve=$!
  wait_until 300 curl -sf -o /dev/null http://127.0.0.1:9192/healthz
  body='{"ref":"refs/heads/main","after":"c1","repository":{"full_name":"9911/org/st"}}'
  for n in 3 4; do
    run curl -s -X POST -H "X-Hub-Signature-256: $(sign key "$body")" --data-binary "$body" http://127.0.0.1:9192/hooks/github
    assert_output '{"status":"accepted"}'
    wait_until 300 bash -c "[ \"\$(jq -r '.[0].history | length' $FILE)\" = $n ]"
    [[ "$(jq -r '.[0].last_sync | "\(.trigger) \(.error)"' "$FILE")" == "webhook clone/pull failed: git clone: timed out after 2s"* ]]
  done
  kill $serve $stall
  rm -f /etc/zaro/config.yaml
}

# SIGTERM, as `timeout` or a supervisor sends it, ends the sync's git and
# what git started, though the run's time limit was far away.
@test "a sync ended by SIGTERM leaves no git running" {
  echo '[]' >"$FILE"
  start_stall 9913
  zaro gitops create --name term --repo http://127.0.0.1:9913/org/t.git --provider github --workload w --secret key >/dev/null
  zaro gitops sync term >/dev/null 2>&1 3>&- &
  pid=$!
  wait_until 100 pgrep -f 'git-remote-https? .*127\.0\.0\.1:9913'
  kill -TERM $pid
  wait $pid || status=$?
  assert_equal "$status" 143
  wait_until 100 bash -c "! pgrep -f 'git.*127\.0\.0\.1:9913'"
  kill $stall
  zaro gitops delete term >/dev/null
}

# listing DIR: names, types, link targets, executable bits and contents, .git aside.
listing() {
  (cd "$1" && find . -path ./.git -prune -o -printf '%P %y %l\n' | sort &&
    find . -path ./.git -prune -o -type f -perm -u+x -printf 'exec %P\n' | sort &&
    find . -path ./.git -prune -o -type f -exec sha256sum {} + | sort -k2)
}

# same_tree NAME: the checkout holds exactly the tree of the remote branch.
same_tree() {
  rm -rf /run/want && mkdir /run/want
  git --git-dir="/srv/git/$1.git" archive main | tar -x -C /run/want
  diff <(listing /run/want) <(listing "/var/lib/zaro/gitops/$1/repo")
}

# traced_sync NAME: a sync whose git runs are listed in /run/trace.
traced_sync() {
  rm -f /run/trace
  GIT_TRACE=/run/trace zaro gitops sync "$1" >/dev/null 2>&1 || true
  grep -q 'built-in: git fetch' /run/trace
}

@test "an unchanged sync skips reset and clean; pushes, force-pushes and local edits still end at the remote tree" {
  echo '[]' >"$FILE"
  make_repo u ""
  (cd /srv/work/u && printf 'x\n' >run.sh && chmod +x run.sh && ln -s README link && mkdir sub &&
    echo s >sub/file && echo '*.log' >.gitignore && git add -A && git commit -qm kinds && git push -q origin main)
  zaro gitops create --name u --repo file:///srv/git/u.git --provider github --workload missing --secret s >/dev/null
  R=/var/lib/zaro/gitops/u/repo
  zaro gitops sync u >/dev/null || true
  # Only files that settled (older than the file system's time granularity
  # can tell apart) are vouched for: the update after that leaves the stamp.
  sleep 2.1
  zaro gitops sync u >/dev/null || true
  [ -s /var/lib/zaro/gitops/u/.sync.stamp ]
  traced_sync u
  run grep -E 'built-in: git (reset|clean|rev-parse|check-ref-format)' /run/trace
  assert_failure
  [ "$(jq -r '.[0].last_sync.commit' "$FILE")" = "$(git -C /srv/work/u rev-parse HEAD)" ]

  # change | what it does to the checkout
  cases=(
    'touch -r README /run/t && echo owt >README && touch -r /run/t README|same size, times put back'
    'chmod +x README|mode only'
    'echo x >sub/debug.log|an ignored file'
    'mkdir Zarofile|an empty directory that would pass for a manifest'
    'rm sub/file|a tracked file removed'
    'ln -sfn READMF link|a link retargeted, same length'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r change what <<<"$c"
    (cd $R && eval "$change")
    traced_sync u
    grep -q 'built-in: git reset --hard' /run/trace || { echo "$what: the update was skipped"; false; }
    same_tree u || { echo "$what: the tree differs"; false; }
    sleep 2.1
    zaro gitops sync u >/dev/null || true
    [ -s /var/lib/zaro/gitops/u/.sync.stamp ] || { echo "$what: no stamp after settling"; false; }
  done
  # Changes that settled before the sync are told by their times alone.
  (cd $R && echo owt >README && chmod +x sub/file)
  sleep 2.1
  traced_sync u
  grep -q 'built-in: git reset --hard' /run/trace || { echo "a settled edit: the update was skipped"; false; }
  same_tree u

  new_commit u pushed
  traced_sync u
  same_tree u
  [ "$(jq -r '.[0].last_sync.commit' "$FILE")" = "$(git -C /srv/work/u rev-parse HEAD)" ]
  # A force-push back to an older commit, and one that rewrites the tip.
  git -C /srv/work/u push -q -f origin HEAD~1:main
  traced_sync u
  same_tree u
  [ "$(git -C $R rev-parse HEAD)" = "$(git -C /srv/work/u rev-parse HEAD~1)" ]
  git -C /srv/work/u commit -q --amend -m rewritten && git -C /srv/work/u push -q -f origin main
  traced_sync u
  same_tree u
  [ "$(jq -r '.[0].last_sync.commit' "$FILE")" = "$(git -C /srv/work/u rev-parse HEAD)" ]
  zaro gitops delete u >/dev/null
}

@test "the service takes signed pushes: the workload is created on the first, restarted on the second" {
  make_busybox_rootfs /var/lib/zaro/images/busybox
  mkdir -p /etc/systemd/system/systemd-nspawn@.service.d
  printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --link-journal=try-guest --settings=override --machine=%%i\nTimeoutStopSec=20s\n' \
    >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
  echo '[]' >"$FILE"
  make_repo org/app "$(printf '[workload]\nname = "app"\nimage = "busybox"')"
  zaro gitops create --name app --repo file:///srv/git/org/app.git --provider github --workload app --secret s3cret >/dev/null
  start_service

  push() {
    printf '{"ref":"refs/heads/main","after":"%s","repository":{"full_name":"///srv/git/org/app"},"head_commit":{"message":"%s","author":{"name":"Ann"}}}' \
      "$(git -C /srv/work/org/app rev-parse HEAD)" "$1"
  }
  body=$(push first)
  first=$body
  run post github "$body" "X-Hub-Signature-256: $(sign s3cret "$body")"
  assert_output '200 {"status":"accepted"}'
  wait_until 600 bash -c "[ \"\$(jq -r '.[0].last_sync.status' $FILE)\" != null ]"
  [ "$(jq -r '.[0].last_sync | "\(.status) \(.trigger) \(.author) \(.message)"' "$FILE")" = "success webhook Ann first" ]
  [ "$(jq -r '.workloads.app.state' /var/lib/zaro/workload-state.json)" = stopped ]

  rm -rf /var/lib/machines/c-app-1
  make_busybox_rootfs /var/lib/machines/c-app-1
  ln -s ../bin/busybox /var/lib/machines/c-app-1/sbin/init
  new_commit org/app second
  body=$(push second)
  run post github "$body" "X-Hub-Signature-256: $(sign s3cret "$body")"
  assert_output '200 {"status":"accepted"}'
  wait_until 600 bash -c "[ \"\$(jq -r '.[0].history | length' $FILE)\" = 2 ]"
  [ "$(jq -r '.[0].last_sync | "\(.status) \(.commit)"' "$FILE")" = "success $(git -C /srv/work/org/app rev-parse HEAD)" ]
  [ "$(jq -r '.workloads.app.state' /var/lib/zaro/workload-state.json)" = running ]
  [ "$(machinectl show c-app-1 -p State --value)" = running ]
  journalctl -u zaro-gitops.service --no-pager | grep -q "Workload app restarted."

  # The reply does not wait for a sync, and pushes during one fold into one more.
  exec 8>/var/lib/zaro/gitops/app/.sync.lock
  flock 8
  for i in 1 2 3; do
    run post github "$body" "X-Hub-Signature-256: $(sign s3cret "$body")"
    assert_output '200 {"status":"accepted"}'
  done
  sleep 1
  [ "$(jq -r '.[0].history | length' "$FILE")" = 2 ]
  flock -u 8
  exec 8>&-
  wait_until 600 bash -c "[ \"\$(jq -r '.[0].history | length' $FILE)\" = 4 ]"
  sleep 2
  [ "$(jq -r '.[0].history | length' "$FILE")" = 4 ]

  # A replayed push names an old commit; the record names the one deployed.
  run post github "$first" "X-Hub-Signature-256: $(sign s3cret "$first")"
  assert_output '200 {"status":"accepted"}'
  wait_until 600 bash -c "[ \"\$(jq -r '.[0].history | length' $FILE)\" = 5 ]"
  [ "$(jq -r '.[0].last_sync | "\(.status) \(.message) \(.commit)"' "$FILE")" = \
    "success first $(git -C /srv/work/org/app rev-parse HEAD)" ]
  machinectl terminate c-app-1 || true
}

@test "webhook cases: signatures, tokens, refs, forms, sizes and methods" {
  for p in gh:github gl:gitlab bb:bitbucket; do
    zaro gitops create --name "${p%%:*}" --repo "https://git.invalid/org/t.git" --provider "${p#*:}" --workload none \
      --secret key >/dev/null
  done
  # A webhook pipeline whose secret was removed by hand is never triggered.
  jq '. + [{"name":"open","repo_url":"https://git.invalid/org/open","provider":"github","branch":"main","workload":"w","created_at":"","enabled":true}]' \
    "$FILE" >/run/f && cp /run/f "$FILE"
  systemctl restart zaro-gitops.service 2>/dev/null || start_service
  wait_until 300 curl -sf -o /dev/null "$URL/healthz"

  gh='{"ref":"refs/heads/main","after":"c1","repository":{"full_name":"org/t"}}'
  good=$(sign key "$gh")
  hex=${good#sha256=}
  dev='{"ref":"refs/heads/dev","repository":{"full_name":"org/t"}}'
  tag='{"ref":"refs/tags/main","repository":{"full_name":"org/t"}}'
  ping='{"zen":"hi","hook_id":1,"repository":{"full_name":"org/t"}}'
  gl='{"ref":"refs/heads/main","project":{"path_with_namespace":"org/t"},"commits":[]}'
  cloud='{"push":{"changes":[{"new":{"name":"main","target":{"hash":"h"}}}]},"repository":{"full_name":"org/t"}}'
  server='{"changes":[{"ref":{"displayId":"main"},"toHash":"h"}],"repository":{"full_name":"org/t"}}'
  open='{"ref":"refs/heads/main","repository":{"full_name":"org/open"}}'
  accepted='200 {"status":"accepted"}'
  none='200 {"status":"no_matching_pipeline"}'
  check() { run post "$@"; }
  check github "$gh" "X-Hub-Signature-256: $good";                          assert_output "$accepted"
  check github "$gh";                                                        assert_output "$none"
  check github "$gh" "X-Hub-Signature-256: $hex";                           assert_output "$none"
  check github "$gh" "X-Hub-Signature-256: sha256=${hex^^}";                assert_output "$none"
  check github "$gh" "X-Hub-Signature-256: $(sign wrong "$gh")";            assert_output "$none"
  check github "$dev" "X-Hub-Signature-256: $(sign key "$dev")";            assert_output "$none"
  check github "$tag" "X-Hub-Signature-256: $(sign key "$tag")";            assert_output "$none"
  check github "$ping" "X-Hub-Signature-256: $(sign key "$ping")";          assert_output "$none"
  check github "$open";                                                      assert_output "$none"
  check gitlab "$gl" "X-Gitlab-Token: key";                                  assert_output "$accepted"
  check gitlab "$gl" "X-Gitlab-Token: Key";                                  assert_output "$none"
  check gitlab "$gl";                                                        assert_output "$none"
  check bitbucket "$cloud" "X-Hub-Signature: $(sign key "$cloud")";         assert_output "$accepted"
  check bitbucket "$server" "X-Hub-Signature: $(sign key "$server")";       assert_output "$accepted"
  check bitbucket "$cloud";                                                  assert_output "$none"
  unrec='{"push":{"changes":[]},"changes":[]}'
  check bitbucket "$unrec";                                                  assert_output "$none"
  check bitbucket "$unrec" "X-Hub-Signature: $(sign key "$unrec")";         assert_output "400 Unrecognized push event format"
  check github '{"ref":';                                                    assert_output "400 Invalid JSON payload"
  head -c $((11 << 20)) /dev/zero | tr '\0' ' ' >/run/big
  run curl -s -w ' %{http_code}' -X POST --data-binary @/run/big "$URL/hooks/github"
  assert_output "$(printf 'Invalid JSON payload\n 400')"
  run curl -s -w ' %{http_code}' "$URL/hooks/github"
  assert_output "$(printf 'Method not allowed\n 405')"
  run curl -s -w ' %{http_code}' -X POST "$URL/healthz"
  assert_output "$(printf '{"status":"ok","pipelines":%s} 200' "$(jq length "$FILE")")"
  # Pushes with 9 MiB commit messages: the file keeps a few KiB of each and stays readable.
  python3 - <<'PY'
import hashlib, hmac, json
msg = "é" + "m" * (9 << 20)
body = json.dumps({"ref": "refs/heads/main", "after": "c9", "repository": {"full_name": "org/t"},
                   "head_commit": {"message": msg, "author": {"name": "A" * (64 << 10)}}})
open("/run/huge", "w").write(body)
open("/run/huge.sig", "w").write("sha256=" + hmac.new(b"key", body.encode(), hashlib.sha256).hexdigest())
PY
  # One push to gh was accepted above; its sync is recorded first.
  gh_synced() { [ "$(jq '[.[] | select(.name == "gh")][0].history | length' "$FILE")" = "$1" ]; }
  wait_until 300 gh_synced 1
  for i in 2 3 4; do
    run curl -s -X POST -H "X-Hub-Signature-256: $(cat /run/huge.sig)" --data-binary @/run/huge "$URL/hooks/github"
    assert_output '{"status":"accepted"}'
    wait_until 300 gh_synced "$i"
  done
  (( $(stat -c %s "$FILE") < 1048576 ))
  [ "$(jq -r '[.[] | select(.name == "gh")][0].last_sync | "\(.message | startswith("ém")) \(.message | utf8bytelength <= 4096) \(.author | length <= 4096)"' "$FILE")" = "true true true" ]
  run zaro gitops list
  assert_line --regexp '^gh +github '

  run journalctl -u zaro-gitops.service --no-pager
  assert_output --partial 'GitHub webhook for pipeline "gh": signature validation failed'
  # Where every pipeline of the provider has a secret, a body none of them
  # vouches for is not read at all.
  assert_output --partial 'GitLab webhook: secret token mismatch for every pipeline, push not read'
  assert_output --partial 'Bitbucket webhook: signature validation failed for every pipeline, push not read'
  assert_output --partial 'GitHub webhook for pipeline "open": no secret configured, push ignored'
}

@test "the watcher reloads a changed file and keeps the old list when it breaks" {
  systemctl is-active -q zaro-gitops.service || start_service
  n=$(jq length "$FILE")
  zaro gitops create --name late --repo https://git.invalid/o/late --provider github --workload w >/dev/null
  wait_until 300 bash -c "curl -s $URL/healthz | grep -q '\"pipelines\":$((n + 1))}'"
  journalctl -u zaro-gitops.service --no-pager | grep -q "Pipelines reloaded: $((n + 1)) pipeline(s)"
  cp "$FILE" /run/good
  printf '[' >"$FILE"
  sleep 6
  run curl -s "$URL/healthz"
  assert_output "{\"status\":\"ok\",\"pipelines\":$((n + 1))}"
  cp /run/good "$FILE"
  systemctl stop zaro-gitops.service
}

@test "the SVN poller syncs on real commits; a manual sync records r<revision>" {
  rm -rf /srv/svn /srv/svnwork
  mkdir -p /srv/svn
  svnadmin create /srv/svn/repo
  svn checkout -q file:///srv/svn/repo /srv/svnwork
  echo a >/srv/svnwork/f && svn add -q /srv/svnwork/f && svn commit -q -m one /srv/svnwork
  echo '[]' >"$FILE"
  zaro gitops create --name s --repo file:///srv/svn/repo --provider svn --workload none --poll-interval 1 >/dev/null
  zaro gitops serve --port 9191 >/run/serve.log 2>&1 &
  pid=$!
  wait_until 300 grep -q "SVN s: initial revision 1" /run/serve.log
  echo b >>/srv/svnwork/f && svn commit -q -m two /srv/svnwork
  wait_until 300 grep -q "SVN s: revision changed 1 → 2" /run/serve.log
  wait_until 600 bash -c "[ \"\$(jq -r '.[0].last_sync.trigger' $FILE)\" = poll ]"
  [ "$(jq -r '.[0].last_sync | "\(.commit) \(.status) \(.error)"' "$FILE")" = \
    '2 failed restart failed: workload "none" not found (exit status 1)' ]
  kill "$pid"
  [ -d /var/lib/zaro/gitops/s/repo/.svn ]
  run zaro gitops sync s
  assert_failure
  [ "$(jq -r '.[0].last_sync | "\(.commit) \(.trigger)"' "$FILE")" = "r2 manual" ]
  [ "$(jq -r '.[0].history | length' "$FILE")" = 2 ]
}

# vm_hwm PID: the peak resident memory of the process so far, in KiB.
vm_hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# vm_rss PID: its resident memory now, in KiB.
vm_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

@test "bodies of 10 MB nested five million deep or as wide, six at once: each refused or matching nothing, memory bounded" {
  systemctl stop zaro-gitops.service 2>/dev/null || true
  rm -f "$FILE"
  zaro gitops create --name sec --repo https://git.invalid/org/t --provider github --workload w --secret key >/dev/null
  python3 -c "open('/run/nest', 'w').write('[' * 5000000 + ']' * 5000000)"
  # As wide as the other is deep: a list of small items where a push is read.
  python3 -c "open('/run/wide', 'w').write('{\"commits\":[' + '{},' * 3333332 + '{}]}')"
  sig="sha256=$(openssl dgst -sha256 -hmac key -r /run/nest | cut -d' ' -f1)"
  # With secrets only, an unsigned body is never parsed; beside a pipeline
  # without a secret it is, as a signed one is: the deep ones are refused at
  # the nesting bound, the wide ones once they hold too much to read.
  for round in secured open; do
    if [ $round = open ]; then
      jq '. + [{"name":"open","repo_url":"https://git.invalid/org/t","provider":"github","branch":"main","workload":"w","created_at":"","enabled":true}]' \
        "$FILE" >/run/f && cp /run/f "$FILE"
    fi
    zaro gitops serve --port 9194 >/run/serve.log 2>&1 3>&- &
    serve=$!
    wait_until 300 curl -sf -o /dev/null http://127.0.0.1:9194/healthz
    start=$(vm_hwm $serve)
    pids=()
    for i in 1 2 3 4 5 6; do
      signed=()
      body=/run/nest
      [ $round = open ] && ((i % 2)) && signed=(-H "X-Hub-Signature-256: $sig")
      [ $round = open ] && ((i % 2 == 0)) && body=/run/wide
      # Each from an address of its own: one address's share of the body budget holds one such body.
      curl -s -o /run/reply$i -w '%{http_code}' --interface 127.0.0.$i -X POST "${signed[@]}" --data-binary @$body \
        http://127.0.0.1:9194/hooks/github >/run/code$i &
      pids+=($!)
    done
    wait "${pids[@]}"
    peak=$(vm_hwm $serve)
    kill $serve
    wait $serve || true
    (( peak - start < 100 * 1024 )) || { echo "$round: the peak rose by $(( (peak - start) / 1024 )) MiB"; false; }
    if [ $round = secured ]; then
      [ "$(grep -c 'GitHub webhook: signature validation failed for every pipeline, push not read' /run/serve.log)" = 6 ]
    fi
    for i in 1 2 3 4 5 6; do
      if [ $round = secured ]; then
        [ "$(cat /run/code$i) $(cat /run/reply$i)" = '200 {"status":"no_matching_pipeline"}' ]
      else
        [ "$(cat /run/code$i) $(cat /run/reply$i)" = '400 Invalid JSON payload' ]
      fi
    done
  done
  rm -f /run/nest /run/wide "$FILE"
}

# The service with one secured GitHub pipeline, warmed by a signed push (so
# that what serving one takes is in its memory); its pid in $pid, its
# resident memory then (KiB) in $start.
start_secured_service() {
  systemctl stop zaro-gitops.service 2>/dev/null || true
  rm -f "$FILE"
  zaro gitops create --name sec --repo https://git.invalid/org/t --provider github --workload w --secret key >/dev/null
  start_service
  pid=$(systemctl show -p MainPID --value zaro-gitops.service)
  push='{"ref":"refs/heads/main","after":"c1","repository":{"full_name":"org/t"}}'
  run post github "$push" "X-Hub-Signature-256: $(sign key "$push")"
  assert_output '200 {"status":"accepted"}'
  wait_until 300 bash -c "[ \"\$(jq -r '.[0].last_sync.status' $FILE)\" != null ]"
  start=$(vm_rss "$pid")
}

@test "the service: 2,400 stalled bodies from one address stay within its budget while another address is served" {
  start_secured_service
  # One address: 16 MiB of bodies (and 1 MiB of the reserve) and 256
  # connections, 27 MiB in all (docs/gitops.md).
  # The flood stops as soon as the receiver passes that.
  "$ZARO_SRC/tests/fakes/webhook-flood" stall 2400 127.0.0.1 "$pid" $((27 << 10)) >/run/flood 2>&1 3>&- &
  flood=$!
  wait_until 1200 test -s /run/flood
  cat /run/flood
  grep -q '^answered' /run/flood
  # They are held (one within the budget, the rest refused or lingering): a
  # signed push of another address is answered at once.
  run curl -s --max-time 10 --interface 127.0.0.2 -X POST -H "X-Hub-Signature-256: $(sign key "$push")" \
    --data-binary "$push" "$URL/hooks/github"
  assert_output '{"status":"accepted"}'
  peak=$(vm_hwm "$pid")
  kill "$flood"
  wait "$flood" || true
  (( peak - start <= 27 << 10 )) || { echo "the receiver rose by $(( (peak - start) >> 10 )) MiB"; false; }
  journalctl -u zaro-gitops.service --no-pager |
    grep -q 'GitHub push from 127.0.0.1 refused: the bodies being read are at their limit (16 MiB from one client, 64 MiB in all)'
}

@test "the service: after 256 bodies of 10 MiB at once, its memory is back near its start within seconds" {
  start_secured_service
  # Eight addresses, so the whole budget (64 MiB) is read at once.
  run "$ZARO_SRC/tests/fakes/webhook-flood" burst 256 $((10 << 20)) 127.0.0.{1..8}
  # Each one is read and matches nothing, or finds the budget taken (the
  # reply lost to the close of one not read is a sound end too).
  [[ $output =~ ^(200:[0-9]+)\ (503:[0-9]+)(\ closed:[0-9]+)?$ ]] || { echo "$output"; false; }
  peak=$(vm_hwm "$pid")
  # The whole budget and 256 connections.
  (( peak - start <= 74 << 10 )) || { echo "the peak rose by $(( (peak - start) >> 10 )) MiB"; false; }
  back() { (( $(vm_rss "$pid") - start <= 8 << 10 )); }
  wait_until 100 back || { echo "still $(( ($(vm_rss "$pid") - start) >> 10 )) MiB above its start"; false; }
  systemctl stop zaro-gitops.service
}

@test "the service: a signed push is served while four addresses, or one IPv6 host, hold all the bodies they can" {
  start_secured_service
  local a
  for a in 1 2 3 4; do ip -6 addr add fd00::$a/64 dev lo nodad; done
  # Each case is floods started one after another, each "LENGTH SENT PER
  # ADDRESS...": two bodies of 8 MiB from each of four addresses (or from
  # one IPv6 host taking four addresses of its /64), declared and not sent,
  # or sent but for the last byte. Sent from four addresses, seven fit (56
  # of the 60 MiB of general room) and the eighth is refused; a body of
  # 4 MiB then takes the rest, and small bodies of 256 KiB from twelve more
  # addresses three quarters of the reserve.
  local v4="127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5" v6="fd00::1 fd00::2 fd00::3 fd00::4"
  local small="" i
  for i in $(seq 10 21); do small+=" 127.0.0.$i"; done
  local cases=(
    "$((8 << 20)) 0 2 $v4"
    "$((8 << 20)) 0 2 $v6"
    "$((8 << 20)) $(( (8 << 20) - 1 )) 2 $v4;$((4 << 20)) $(( (4 << 20) - 1 )) 1 127.0.0.6;$((256 << 10)) $(( (256 << 10) - 1 )) 1$small"
    "$((8 << 20)) $(( (8 << 20) - 1 )) 2 $v6"
  )
  local c flood floods url
  for c in "${cases[@]}"; do
    floods=()
    IFS=';' read -ra parts <<<"$c"
    for flood in "${parts[@]}"; do
      rm -f /run/hold
      # shellcheck disable=SC2086
      "$ZARO_SRC/tests/fakes/http-flood" hold 9090 /hooks/github $flood >/run/hold 2>&1 3>&- &
      floods+=($!)
      wait_until 1200 test -s /run/hold
      echo "$flood: $(cat /run/hold)"
    done
    # A signed push from another address, over IPv4 and IPv6 alike.
    for url in "$URL" "http://[::1]:9090"; do
      run curl -s --max-time 5 -o /run/reply -w '%{http_code}' -X POST -H "X-Hub-Signature-256: $(sign key "$push")" \
        --data-binary "$push" "$url/hooks/github"
      assert_output 200
      assert_equal "$(cat /run/reply)" '{"status":"accepted"}'
    done
    kill "${floods[@]}"
    wait "${floods[@]}" || true
  done
}

@test "the service: bodies whose chunk line or trailer never ends are refused within a few MiB" {
  start_secured_service
  local kind
  for kind in ext trailer; do
    echo 5 >"/proc/$pid/clear_refs"  # VmHWM starts again from VmRSS
    local rss=$(vm_rss "$pid")
    run "$ZARO_SRC/tests/fakes/http-flood" frame 9090 /hooks/github $kind $((64 << 20))
    assert_output 400
    local grown=$(( $(vm_hwm "$pid") - rss ))
    echo "$kind: grew by $grown KiB"
    (( grown < 4 << 10 ))
  done
}

@test "the service: 2,000 bodies broken off after a byte are logged a line a while" {
  start_secured_service
  local since
  since=$(date '+%Y-%m-%d %H:%M:%S')
  python3 - <<'PY'
import socket
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", 9090))
    s.sendall(b"POST /hooks/github HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
    s.close()
PY
  logged() { journalctl -u zaro-gitops.service --since "$since" --no-pager | grep -c 'failed to read body'; }
  wait_until 100 logged
  # The first at once, then one a 10 s at most, whenever they are counted.
  echo "$(logged) lines"
  (( $(logged) <= 3 ))
}
