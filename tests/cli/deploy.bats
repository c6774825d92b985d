# sandbox: systemd
load helpers

FIX=$ZARO_SRC/tests/fixtures/deploy
C=/var/lib/zaro/containers

setup_file() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  local n
  for n in web-1 web-2 web-3 webapp; do
    zaro container create --name $n --image busybox >/dev/null
    systemctl start "zaro-container@$n.service"
  done
  mkdir -p /run/www
  echo ok >/run/www/healthz
  python3 -m http.server --bind 127.0.0.1 --directory /run/www 18080 >/dev/null 2>&1 &
  echo $! >/run/www.pid
  wait_until 100 curl -sf http://127.0.0.1:18080/healthz
}

teardown_file() {
  kill "$(cat /run/www.pid)" 2>/dev/null || true
}

invocation() { systemctl show -P InvocationID "zaro-container@$1.service"; }
ref() { cat "$C/$1/.zaro-cas-ref"; }
set_refs() {
  printf r1 >$C/web-1/.zaro-cas-ref
  printf r2 >$C/web-2/.zaro-cas-ref
  rm -f $C/web-3/.zaro-cas-ref
}

@test "deploy rolling switches web-1..3 one by one and leaves webapp alone" {
  set_refs
  local n before=()
  for n in web-1 web-2 web-3 webapp; do
    wait_for_unit_active "zaro-container@$n.service"
    before+=("$(invocation $n)")
  done
  run zaro --no-color deploy rolling web --image new-1 --health-check http --health-port 18080 --health-interval 100ms
  assert_success
  diff -u $FIX/rolling.txt <(printf '%s\n' "$output")
  local i=0
  for n in web-1 web-2 web-3; do
    [ "$(ref $n)" = new-1 ]
    [ "$(stat -c %s $C/$n/.zaro-cas-ref)" = 5 ]
    wait_for_unit_active "zaro-container@$n.service"
    [ "$(invocation $n)" != "${before[$i]}" ]
    i=$((i + 1))
  done
  [ "$(invocation webapp)" = "${before[3]}" ]
  [ ! -e $C/webapp/.zaro-cas-ref ]

  run zaro deploy status
  assert_output "No active deployments."
}

@test "a check failing on web-2 puts web-1 and web-2 back to their own references" {
  set_refs
  rm -f /run/n
  local third
  third=$(invocation web-3)
  # Passes once, then fails: web-1 passes, web-2 fails.
  local cmd='n=$(cat /run/n 2>/dev/null || echo 0); echo $((n + 1)) >/run/n; [ "$n" -eq 0 ]'
  run zaro --no-color deploy rolling web --image new-2 --health-check exec --health-cmd "$cmd" \
    --health-retries 2 --health-interval 10ms
  assert_failure
  local msg='health check failed for web-2: exec health check failed after 2 retries: exit status 1'
  assert_line "  🏥 Verifying — 1/3 instances updated (updating web-2)"
  assert_line "  ↩ Rolling back — 1/3 instances updated (updating web-2)"
  assert_line "  ✗ Failed — $msg"
  assert_line "✗ Deployment failed: deploy: $msg"
  assert_line "Error: deploy: $msg"
  [ "$(ref web-1)" = r1 ]
  [ "$(ref web-2)" = r2 ]
  [ ! -e $C/web-3/.zaro-cas-ref ]
  wait_for_unit_active zaro-container@web-1.service
  wait_for_unit_active zaro-container@web-2.service
  [ "$(invocation web-3)" = "$third" ]
}

@test "deploy history and rollback" {
  run zaro --no-color deploy history web
  assert_success
  assert_line --index 0 "Deployment history for web:"
  assert_line --index 1 --regexp '^ID +TARGET +STRATEGY +STATUS +OLD REF +NEW REF +INSTANCES +STARTED +DURATION$'
  assert_line --index 2 --regexp '^deploy-[0-9]{13} +web +rolling +failed +r1 +new-2 +1 +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} +[0-9]+s$'
  assert_line --index 3 --regexp '^deploy-[0-9]{13} +web +rolling +complete +r1 +new-1 +3 +'
  run zaro deploy history -o json
  assert_line --index 0 "Deployment history (all targets):"
  assert_line '    "old ref": "r1",'
  refute_output --partial $'\e'
  run zaro deploy history nothing
  assert_output "No deployment history for nothing."

  run zaro --no-color deploy rollback web
  assert_success
  assert_line --index 0 "⚡ Rolling back web to previous version..."
  assert_line --index 1 "  ↩ Rolling back"
  assert_line --index 2 "  🔄 Preparing"
  assert_line "  ✓ Complete — 3/3 instances updated"
  assert_line "✓ Rollback complete"
  for n in web-1 web-2 web-3; do
    [ "$(ref $n)" = r1 ]
    wait_for_unit_active "zaro-container@$n.service"
  done
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp '^deploy-[0-9]{13} +web +rolling +complete +r1 +r1 +3 +'
}

@test "a planted .zaro-cas-ref link never leads the write out of the container" {
  printf secret >/run/victim
  rm -f $C/web-2/.zaro-cas-ref
  ln -s /run/victim $C/web-2/.zaro-cas-ref
  run zaro deploy rolling web --image new-3
  assert_success
  [ "$(cat /run/victim)" = secret ]
  [ ! -L $C/web-2/.zaro-cas-ref ]
  [ "$(ref web-2)" = new-3 ]
}

@test "a device node or FIFO a guest put at .zaro-cas-ref is never opened, and the deploy goes on" {
  rm -f $C/web-1/.zaro-cas-ref $C/web-2/.zaro-cas-ref
  mknod $C/web-1/.zaro-cas-ref c 1 3
  mkfifo $C/web-2/.zaro-cas-ref
  printf r3 >$C/web-3/.zaro-cas-ref
  strace -f -qq -o /run/dep-opens -e trace=open,openat zaro --no-color deploy rolling web --image new-4 >/run/dep-out 2>&1
  # Each name is only looked at (O_PATH); a regular file is opened through that descriptor.
  run bash -c "grep '\"\.zaro-cas-ref\"' /run/dep-opens | grep -v O_PATH"
  assert_output ""
  grep '"\.zaro-cas-ref"' /run/dep-opens | grep -q O_PATH
  run cat /run/dep-out
  assert_line "Warning: instance web-1: $C/web-1/.zaro-cas-ref: not a regular file, not opened; recorded as none"
  assert_line "Warning: instance web-2: $C/web-2/.zaro-cas-ref: not a regular file, not opened; recorded as none"
  local n
  for n in web-1 web-2 web-3; do
    [ -f $C/$n/.zaro-cas-ref ] && [ "$(ref $n)" = new-4 ]
  done
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp ' web +rolling +complete +- +new-4 +3 '
  rm -f /run/dep-opens /run/dep-out
}

@test "deploy refuses bad targets and flags before anything runs" {
  local t
  for t in ../etc 'web*' 'we[b' a/b; do
    run zaro deploy rolling "$t" --image x
    assert_failure
    assert_line --index 0 --partial "Error: invalid deploy target: invalid name"
  done
  run zaro deploy rolling web --image x --timeout 10x
  assert_failure
  assert_line --index 0 'Error: invalid timeout: time: unknown unit "x" in duration "10x"'
  run zaro deploy rolling web
  assert_failure
  assert_line --index 0 --partial 'Error: required flag(s) "image" not set'
  run zaro --no-color deploy canary web --image x --weight 0
  assert_failure
  assert_line --index 0 "⚡ Canary deploy: web → x (0% traffic)"
  assert_line --index 1 "✗ Canary deployment failed: deploy: canary weight must be between 1 and 99, got 0"
  [ ! -e /var/lib/zaro/deployments/___etc.yaml ]
  run zaro deploy history
  refute_output --partial "canary"
}

# runnable_manifest: a store manifest of a BusyBox tree whose programs are
# plain copies (the store keeps no links) with the executable bit on their
# object, so that a container made from it runs; its name in /run/manifest.
runnable_manifest() {
  local d=/var/lib/zaro/images/runnable
  if [ ! -d $d ]; then
    mkdir -p $d/bin $d/etc $d/usr/lib
    cp /bin/busybox $d/bin/busybox
    cp /bin/busybox $d/bin/sleep
    printf 'NAME="BusyBox"\nID=busybox\n' >$d/usr/lib/os-release
    printf 'root:x:0:0:root:/root:/bin/sh\n' >$d/etc/passwd
    zaro cas build $d >/dev/null
    find /var/lib/zaro/cas/objects -type f -exec cmp -s /bin/busybox {} \; -exec chmod 0755 {} \;
  fi
  basename "$(ls /var/lib/zaro/cas/refs/runnable-*.json)" >/run/manifest
}

@test "deploy canary assembles web-canary from the store, starts it and records its share" {
  run zaro cas build /var/lib/zaro/images/busybox
  assert_success
  local stock manifest
  stock=$(basename "$(ls /var/lib/zaro/cas/refs/busybox-*.json)")

  run zaro --no-color deploy canary web --image nope.json --health-check none
  assert_failure
  assert_line --partial '✗ Failed — failed to create canary: store reference "nope.json" names no manifest'
  [ ! -e $C/web-canary ]

  # The store keeps no modes and no links: nothing in this tree can run, so
  # the canary's unit fails, and the deploy with it.
  run zaro --no-color deploy canary web --image "$stock" --health-check none
  assert_failure
  assert_line --regexp '^  ✗ Failed — failed to start canary: zaro-container@web-canary.service did not stay active after start'
  refute_output --partial 'Canary is live'
  [ ! -e $C/web-canary ]
  # Its hold went with it.
  [ ! -e $C/.deploy-locks/web-canary.lock ]
  [ ! -e /etc/systemd/system/zaro-container@web-canary.service ]
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp " web +canary +failed +"

  runnable_manifest
  manifest=$(cat /run/manifest)
  # A canary that fails its check is removed again.
  run zaro --no-color deploy canary web --image "$manifest" --health-check tcp --health-port 18099 --health-retries 1
  assert_failure
  assert_line "  ↩ Rolling back — verifying canary health"
  assert_line "  ✗ Failed — canary health check failed: TCP health check failed after 1 retries: dial tcp 127.0.0.1:18099: connect: connection refused"
  [ ! -e $C/web-canary ]
  [ ! -e /etc/systemd/system/zaro-container@web-canary.service ]

  # What a deploy killed while it assembled the tree left goes with the next one.
  local staging=/var/lib/zaro/davuror/.deploy-web-canary.create
  mkdir -p $staging/bin
  echo leftover >$staging/bin/busybox
  run zaro --no-color deploy canary web --image "$manifest" --weight 20 --health-check tcp --health-port 18080
  assert_success
  assert_output "$(printf '%s\n' "⚡ Canary deploy: web → $manifest (20% traffic)" '' \
    '  🔄 Preparing' '  🚀 Deploying — creating canary instance web-canary' '  🏥 Verifying — verifying canary health' \
    '  🏥 Verifying — routing 20% traffic to canary' '  ✓ Complete — canary live with 20% traffic' '' \
    '✓ Canary is live with 20% traffic')"
  run find /var/lib/zaro/davuror -maxdepth 1 -name '.deploy-*' -type d
  assert_output ""
  cmp /var/lib/zaro/images/runnable/bin/busybox $C/web-canary/bin/busybox
  [ "$(ref web-canary)" = "$manifest" ]
  [ "$(systemctl is-active zaro-container@web-canary.service)" = active ]
  [ "$(tail -n 1 $C/.traffic-weights)" = "web:web-canary:20" ]
  # The guest's files are copies, never the store's objects.
  [ "$(stat -c %h $C/web-canary/etc/passwd)" = 1 ]
}

@test "a canary killed during its check is removed by the next canary deploy, which then goes live" {
  runnable_manifest
  local manifest k
  manifest=$(cat /run/manifest)
  rm -f /run/ck.pid
  zaro --no-color deploy canary web-1 --image "$manifest" --health-check exec \
    --health-cmd 'echo $$ >/run/ck.pid; exec sleep 300' --health-interval 600s --health-retries 1 >/run/kc.out 2>&1 &
  k=$!
  wait_until 300 test -s /run/ck.pid
  kill -9 $k
  wait $k || true
  # The check dies with the deploy.
  ! kill -0 "$(cat /run/ck.pid)" 2>/dev/null
  [ -d $C/web-1-canary ]
  run zaro --no-color deploy history web-1
  assert_line --index 2 --regexp ' web-1 +canary +running '

  run zaro --no-color deploy canary web-1 --image "$manifest" --weight 15 --health-check none
  assert_success
  assert_line --index 0 "! an earlier canary deploy of web-1 never finished; canary web-1-canary removed"
  assert_line "✓ Canary is live with 15% traffic"
  run zaro --no-color deploy history web-1
  assert_line --index 2 --regexp ' web-1 +canary +complete +.* 1 '
  assert_line --index 3 --regexp ' web-1 +canary +failed +.* 0 '
  [ "${#lines[@]}" = 4 ]
  [ "$(systemctl is-active zaro-container@web-1-canary.service)" = active ]
  [ "$(ref web-1-canary)" = "$manifest" ]
  [ "$(grep -c '^web-1:' $C/.traffic-weights)" = 1 ]
  grep -qx 'web-1:web-1-canary:15' $C/.traffic-weights
  # web's canary is another instance, untouched.
  [ "$(systemctl is-active zaro-container@web-canary.service)" = active ]
}

@test "a canary killed once its traffic line is written is adopted by the next deploy" {
  runnable_manifest
  local manifest before
  manifest=$(cat /run/manifest)
  before=$(ref web-2)
  # Killed as it closes the traffic file, the line written.
  run strace -f -qq -o /dev/null -P $C/.traffic-weights -e trace=close -e inject=close:signal=SIGKILL \
    zaro --no-color deploy canary web-2 --image "$manifest" --weight 30
  assert_equal "$status" 137
  assert_line '  🏥 Verifying — routing 30% traffic to canary'
  refute_output --partial 'Complete'
  grep -qx 'web-2:web-2-canary:30' $C/.traffic-weights
  run zaro --no-color deploy history web-2
  assert_line --index 2 --regexp ' web-2 +canary +running '

  run zaro --no-color deploy rolling web-2 --image "$before"
  assert_success
  assert_line --index 0 "! an earlier canary deploy of web-2 was interrupted after web-2-canary went live; recorded as complete"
  run zaro --no-color deploy history web-2
  assert_line --index 3 --regexp " web-2 +canary +complete +$before +runnable-.* 1 "
  [ "$(systemctl is-active zaro-container@web-2-canary.service)" = active ]
  [ "$(grep -c '^web-2:' $C/.traffic-weights)" = 1 ]
}

@test "deploys of overlapping targets take turns: web-12 is never left on the older reference" {
  zaro container create --name web-12 --image busybox >/dev/null
  systemctl start zaro-container@web-12.service
  zaro --no-color deploy rolling web --image ov-a --health-check exec --health-cmd 'sleep 2' \
    >/run/ov-a.out 2>&1 &
  local a=$!
  wait_until 300 grep -q 'Verifying — 0/' /run/ov-a.out
  run zaro --no-color deploy rolling web-1 --image ov-b
  assert_success
  assert_line --regexp '^Waiting for instance web-1, held by deploy deploy-[0-9]{13} \(rolling web\)\.\.\.$'
  wait $a
  grep -q "✓ Rolling deploy complete" /run/ov-a.out
  # Each instance runs what the last complete deploy covering it deployed.
  [ "$(ref web-1)" = ov-b ]
  [ "$(ref web-12)" = ov-b ]
  [ "$(ref web-2)" = ov-a ]
  [ "$(ref web-3)" = ov-a ]
  run zaro --no-color deploy history web-1
  assert_line --index 2 --regexp ' web-1 +rolling +complete +ov-a +ov-b +2 '
  zaro container delete web-12 --force >/dev/null
}

@test "a reference the guest wrote is recorded as none, and rollback still works" {
  printf g0 >$C/web-3/.zaro-cas-ref
  run zaro --no-color deploy rolling web-3 --image g1
  assert_success
  printf '../../etc/passwd' >$C/web-3/.zaro-cas-ref
  run zaro --no-color deploy rolling web-3 --image g2
  assert_success
  assert_line --partial 'Warning: instance web-3: invalid image reference "../../etc/passwd"'
  run zaro --no-color deploy history web-3
  assert_line --index 2 --regexp ' web-3 +rolling +complete +- +g2 '
  run zaro --no-color deploy rollback web-3
  assert_success
  [ "$(ref web-3)" = g0 ]
}

@test "a history of 55000 entries still deploys, lists and rolls back" {
  python3 - <<'EOF'
import datetime
out = []
t = datetime.datetime(2020, 1, 1)
for i in range(55000):
    s = (t + datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
    out.append(f'- id: deploy-{1577836800000 + i * 1000}\n  target: webapp\n  strategy: rolling\n'
               f'  old_ref: h{i}\n  new_ref: h{i + 1}\n  status: complete\n  started_at: "{s}"\n'
               f'  completed_at: "{s}"\n  instances_updated: 1\n')
open("/var/lib/zaro/deployments/webapp.yaml", "w").write("".join(out))
EOF
  printf h55000 >$C/webapp/.zaro-cas-ref
  run zaro --no-color deploy rolling webapp --image h-next
  assert_success
  run zaro --no-color deploy history webapp
  assert_success
  [ "${#lines[@]}" = 55003 ]
  assert_line --index 2 --regexp ' webapp +rolling +complete +h55000 +h-next +1 '
  run zaro --no-color deploy rollback webapp
  assert_success
  [ "$(ref webapp)" = h55000 ]
  rm -f /var/lib/zaro/deployments/webapp.yaml $C/webapp/.zaro-cas-ref
}

@test "two deploys of one target at once: the second waits, both end whole, on one reference" {
  set_refs
  # web-db and the canary share the prefix but are no instances of web.
  mkdir -p $C/web-db
  local canary_ref
  canary_ref=$(ref web-canary)
  zaro --no-color deploy rolling web --image par-a --health-check exec --health-cmd 'sleep 1' \
    --health-interval 5s >/run/dep-a.out 2>&1 &
  local a=$!
  wait_until 200 grep -q Verifying /run/dep-a.out
  run zaro --no-color deploy rolling web --image par-b --health-check exec --health-cmd true
  assert_success
  assert_line --index 0 "Waiting for another deploy of web to finish..."
  assert_line "✓ Rolling deploy complete"
  wait $a
  grep -q "✓ Rolling deploy complete" /run/dep-a.out
  local n
  for n in web-1 web-2 web-3; do
    [ "$(ref $n)" = par-b ]
  done
  [ "$(ref web-canary)" = "$canary_ref" ]
  [ ! -e $C/web-db/.zaro-cas-ref ]
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp '^deploy-[0-9]{13} +web +rolling +complete +par-a +par-b +3 +'
  assert_line --index 3 --regexp '^deploy-[0-9]{13} +web +rolling +complete +[^ ]+ +par-a +3 +'
  rmdir $C/web-db
}

@test "a deploy killed half-way is in the history as running, and the next deploy records it failed" {
  zaro --no-color deploy rolling web --image killed --health-check exec --health-cmd 'sleep 30' \
    --health-interval 60s >/run/dep-k.out 2>&1 &
  local k=$!
  wait_until 200 grep -q Verifying /run/dep-k.out
  kill -9 $k
  wait $k || true
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp '^deploy-[0-9]{13} +web +rolling +running +par-b +killed +0 +.* -$'
  run zaro --no-color deploy rolling web --image after
  assert_success
  assert_line --index 0 "! 1 earlier deploy(s) of web never finished; recorded as failed"
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp ' complete +killed +after +3 '
  assert_line --index 3 --regexp ' failed +par-b +killed +0 '
  run zaro deploy history web -o json
  assert_output --partial '"status": "failed"'
}

@test "a killed deploy's record beside a removed history is listed, and the next deploy goes on" {
  local H=/var/lib/zaro/deployments
  zaro deploy rolling web --image before-rm >/dev/null
  # What a deploy killed before its end leaves: its record apart, naming the file's length it follows.
  printf '# base %s\n- id: deploy-1\n  target: web\n  strategy: rolling\n  old_ref: before-rm\n  new_ref: lost\n  status: running\n  started_at: "2026-12-01T00:00:00Z"\n  completed_at: "0001-01-01T00:00:00Z"\n  instances_updated: 0\n' \
    "$(stat -c %s $H/web.yaml)" >$H/web.yaml.pending
  rm $H/web.yaml
  run zaro --no-color deploy history web
  assert_success
  assert_line --index 2 --regexp '^deploy-1 +web +rolling +running +before-rm +lost +0 '
  run zaro --no-color deploy history
  assert_success
  assert_output --partial 'deploy-1 '
  run zaro --no-color deploy rolling web --image after-rm
  assert_success
  assert_line --index 0 "! 1 earlier deploy(s) of web never finished; recorded as failed"
  run zaro --no-color deploy history web
  assert_line --index 2 --regexp ' complete +before-rm +after-rm +3 '
  assert_line --index 3 --regexp '^deploy-1 +web +rolling +failed +before-rm +lost +0 '
  [ ! -e $H/web.yaml.pending ]
}

@test "a damaged record apart is set aside with a warning, and neither history nor the next deploy stops" {
  local H=/var/lib/zaro/deployments shape cmd aside
  zaro deploy rolling web --image before-damage >/dev/null
  printf 'x\n' >/run/elsewhere
  for shape in empty half garbage link large other; do
    rm -f $H/web.yaml.pending.damaged-*
    case $shape in
      empty) : >$H/web.yaml.pending ;;
      half) printf '# base 0\n- id: deploy-1\n  target: w' >$H/web.yaml.pending ;;
      garbage) printf '\001\002{[: nope\n' >$H/web.yaml.pending ;;
      link) ln -s /run/elsewhere $H/web.yaml.pending ;;
      large) printf '# base 0\n' >$H/web.yaml.pending && truncate -s 60M $H/web.yaml.pending ;;
      # A killed deploy's record, but of a target whose history is another file.
      other) printf '# base 0\n- id: deploy-1\n  target: other\n  strategy: rolling\n  old_ref: o1\n  new_ref: o2\n  status: running\n  started_at: "2026-12-01T00:00:00Z"\n  completed_at: "0001-01-01T00:00:00Z"\n  instances_updated: 0\n' >$H/web.yaml.pending ;;
    esac
    # The history met first for some shapes, a deploy for the others.
    case $shape in
      empty | link) cmd=(deploy history web) ;;
      *) cmd=(deploy rolling web --image "after-$shape") ;;
    esac
    run zaro --no-color "${cmd[@]}"
    assert_success
    assert_line --index 0 --regexp "^Warning: history: (parse|read) $H/web.yaml.pending: .*; set aside as $H/web.yaml.pending.damaged-[0-9]{8}T[0-9]{6}Z\$"
    [ ! -e $H/web.yaml.pending ] && [ ! -L $H/web.yaml.pending ]
    aside=$(echo $H/web.yaml.pending.damaged-*)
    if [ $shape = link ]; then [ -L "$aside" ]; else [ -f "$aside" ]; fi
    [ ! -e $H/other.yaml ] && [ ! -e $H/other.yaml.pending ]
    run zaro --no-color deploy rolling web --image "next-$shape"
    assert_success
    refute_output --partial Warning
    run zaro --no-color deploy history web
    assert_line --index 2 --regexp " complete +[^ ]+ +next-$shape +3 "
  done
  [ "$(cat /run/elsewhere)" = x ]
  rm -f $H/web.yaml.pending.damaged-* /run/elsewhere
}

@test "exec checks end at the deploy's deadline with what they started; HTTP paths and ports stay on the instance" {
  rm -f /run/bg.pid
  local start=$SECONDS
  run zaro --no-color deploy rolling web --image slow --timeout 8s --health-check exec \
    --health-cmd 'sleep 1000 & echo $! >/run/bg.pid; wait' --health-interval 100ms --health-retries 2
  assert_failure
  assert_line --partial "✗ Failed — health check failed for web-1: exec health check failed after 2 retries: "
  [ $((SECONDS - start)) -lt 40 ]
  [ -s /run/bg.pid ]
  local bg
  bg=$(cat /run/bg.pid)
  [ ! -e /proc/$bg ] || grep -q ') Z' /proc/$bg/stat

  local p
  for p in '@127.0.0.2:18090/' 'healthz'; do
    run zaro deploy rolling web --image x --health-check http --health-path "$p"
    assert_failure
    assert_output --partial "deploy: health check: invalid HTTP path"
  done
  run zaro deploy rolling web --image x --health-check tcp --health-port 70000
  assert_failure
  assert_output --partial 'Error: invalid argument "70000" for "--health-port" flag: must be between 1 and 65535'
}

@test "a check that floods its output keeps the deploy's memory flat" {
  rm -f /run/flood-ran
  run /usr/bin/time -f %M -o /run/peak zaro --no-color deploy rolling web --image flood --timeout 6s \
    --health-check exec --health-cmd 'touch /run/flood-ran; yes AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' \
    --health-retries 1 --health-interval 5s
  assert_failure
  [ -e /run/flood-ran ]
  assert_line --partial "✗ Failed — health check failed for web-1: exec health check failed after 1 retries: "
  # Peak resident size in KiB: well under 100 MB (unbounded, it grew by hundreds of MB a second).
  [ "$(tail -n 1 /run/peak)" -lt 102400 ]
}

@test "deploys in a quick run are not refused by systemd's start limit" {
  local n
  for n in web-1 web-2 web-3; do
    systemctl reset-failed "zaro-container@$n.service" 2>/dev/null || true
    # A window no run of this test can outlast: without the reset, the
    # sixth start of a unit is refused.
    mkdir -p "/etc/systemd/system/zaro-container@$n.service.d"
    printf '[Unit]\nStartLimitIntervalSec=600\nStartLimitBurst=5\n' \
      >"/etc/systemd/system/zaro-container@$n.service.d/zz-limit.conf"
  done
  systemctl daemon-reload
  local i
  for i in 1 2 3 4 5 6; do
    run zaro --no-color deploy rolling web --image "quick-$i"
    assert_success
  done
  for n in web-1 web-2 web-3; do
    [ "$(ref $n)" = quick-6 ]
    wait_for_unit_active "zaro-container@$n.service"
  done

  # A start systemd refuses names its reason, also for the rollback's start.
  printf '[Service]\nExecStartPre=/bin/false\n' >/etc/systemd/system/zaro-container@web-3.service.d/zz-fail.conf
  systemctl daemon-reload
  run zaro --no-color deploy rolling web --image quick-7
  assert_failure
  local why='\((result: exit-code|the control process exited with error code)\)'
  assert_line --regexp "^  ✗ Failed — failed to start instance web-3: exit status 1 $why; rollback incomplete: web-3 not started again: exit status 1 $why\$"
  rm -f /etc/systemd/system/zaro-container@web-3.service.d/zz-fail.conf
  for n in web-1 web-2 web-3; do rm -f "/etc/systemd/system/zaro-container@$n.service.d/zz-limit.conf"; done
  systemctl daemon-reload
  systemctl start zaro-container@web-3.service
  for n in web-1 web-2; do
    [ "$(ref $n)" = quick-6 ]
    wait_for_unit_active "zaro-container@$n.service"
  done
}

@test "rolling and canary refuse the same hostile references before anything is recorded" {
  local h=/var/lib/zaro/deployments/web.yaml before ref cmd
  before=$(sha256sum $h)
  for ref in '../../etc/passwd' '-rf' $'bad\xff' ' x'; do
    for cmd in rolling canary; do
      run zaro --no-color deploy $cmd web --image "$ref"
      assert_failure
      assert_line --index 0 --partial 'Error: invalid image reference '
      refute_output --partial 'Preparing'
    done
  done
  [ "$(sha256sum $h)" = "$before" ]
  run zaro deploy rolling web --image x --timeout -5m
  assert_failure
  assert_line --index 0 'Error: invalid timeout: --timeout "-5m" is negative'
  run zaro deploy canary web --image x --health-interval -1s
  assert_failure
  assert_line --index 0 'Error: invalid health-interval: --health-interval "-1s" is negative'
  [ "$(sha256sum $h)" = "$before" ]
}

@test "a deploy killed after two of three instances is recorded with two switched" {
  rm -f /run/cnt
  local cmd='n=$(cat /run/cnt 2>/dev/null || echo 0); echo $((n + 1)) >/run/cnt; [ "$n" -lt 2 ] || sleep 60'
  zaro --no-color deploy rolling web --image killed-2 --health-check exec --health-cmd "$cmd" \
    --health-interval 90s >/run/dep-k2.out 2>&1 &
  local k=$!
  wait_until 300 grep -q 'Verifying — 2/3 instances updated (updating web-3)' /run/dep-k2.out
  kill -9 $k
  wait $k || true
  run zaro --no-color deploy rolling web --image after-2
  assert_success
  assert_line --index 0 "! 1 earlier deploy(s) of web never finished; recorded as failed"
  run zaro --no-color deploy history web
  assert_line --index 3 --regexp ' failed +[^ ]+ +killed-2 +2 '
}

# Units whose behaviour is fixed: "crashy" dies 3 s after each start and is
# restarted; "mute" is a notify service that never says it is ready.
unit_dropin() {
  zaro container create --name "$1" --image busybox >/dev/null
  printf r1 >"$C/$1/.zaro-cas-ref"
  mkdir -p "/etc/systemd/system/zaro-container@$1.service.d"
  printf '%b' "$2" >"/etc/systemd/system/zaro-container@$1.service.d/fixed.conf"
  systemctl daemon-reload
}

unit_dropin_gone() {
  systemctl stop "zaro-container@$1.service" || true
  rm -r "/etc/systemd/system/zaro-container@$1.service.d"
  systemctl daemon-reload
  zaro container delete "$1" --force >/dev/null || zaro container delete "$1" >/dev/null
}

@test "an instance that crashes after its start window and restarts is never recorded complete" {
  unit_dropin crashy '[Service]\nExecStart=\nExecStart=/bin/sh -c "sleep 3; exit 1"\nRestart=always\nRestartSec=100ms\n'
  # The check outlasts the crash, whatever the load: the unit has been restarted by its end.
  run zaro --no-color deploy rolling crashy --image crash-1 --health-check exec --health-cmd 'sleep 4' \
    --health-interval 10s
  local out=$output st=$status
  run zaro --no-color deploy history crashy
  unit_dropin_gone crashy
  [ "$st" != 0 ] || fail "$out"
  [[ $out == *"✗ Failed — "*"crashy"* ]] || fail "$out"
  assert_line --index 2 --regexp " crashy +rolling +failed +"
}

@test "a start that never ends is cancelled at the deadline, and the rollback ends within its grace" {
  unit_dropin mute '[Service]\nType=notify\nExecStart=\nExecStart=/bin/sleep infinity\nTimeoutStartSec=infinity\n'
  local start=$SECONDS
  run zaro --no-color deploy rolling mute --image mute-1 --timeout 3s --health-check none
  local took=$((SECONDS - start)) out=$output st=$status
  local jobs
  jobs=$(systemctl list-jobs --no-legend --plain "zaro-container@mute.service")
  unit_dropin_gone mute
  [ "$st" != 0 ] || fail "$out"
  [[ $out == *"the start was cancelled"* ]] || fail "$out"
  # 3 s, then as long again for the rollback, and the stops that cancel.
  [ "$took" -lt 30 ] || fail "took ${took}s: $out"
  [ -z "$jobs" ] || fail "left queued: $jobs"
}

@test "container delete of a deployed instance takes its deploy hold with it" {
  zaro container create --name held --image busybox >/dev/null
  systemctl start zaro-container@held.service
  run zaro --no-color deploy rolling held --image held-1 --health-check none
  assert_success
  [ -e $C/.deploy-locks/held.lock ]
  run zaro container delete held --force
  assert_success
  [ ! -e $C/held ]
  [ ! -e $C/.deploy-locks/held.lock ]
}
