# sandbox: systemd
# proot containers on a host where systemd runs: each is a transient scope of
# its own, so a guest that leaves proot's session is still the container's.
load helpers
bats_require_minimum_version 1.5.0

DATA=/var/lib/zaro/proot
C=$DATA/containers

setup_file() {
  make_busybox_rootfs "$DATA/images/busybox"
}

teardown() {
  zaro --backend proot container delete --force box >/dev/null 2>&1 || true
}

@test "a guest that called setsid is in the container's scope, and stop, delete --force or a dead proot end it" {
  local how cg pid
  for how in stop "delete --force" "proot killed, then stop"; do
    zaro --backend proot container create --name box --image busybox
    printf '#!/bin/sh\nsetsid sleep 1002 &\nexec sleep 1001\n' >"$C/box/rootfs/init"
    chmod 755 "$C/box/rootfs/init"
    zaro --backend proot container start box
    wait_until 50 pgrep -f 'sleep 1002'
    cg=$(systemctl show -P ControlGroup zaro-proot-box.scope)
    [ -n "$cg" ]
    grep -qx "$(pgrep -f 'sleep 1002')" "/sys/fs/cgroup$cg/cgroup.procs"
    case $how in
      "proot killed, then stop")
        pid=$(jq -r .pid "$C/box/state.json")
        kill -9 "$pid"
        run zaro --backend proot container stop box
        ;;
      *)
        # shellcheck disable=SC2086 # two words on purpose
        run zaro --backend proot container $how box
        ;;
    esac
    assert_success
    wait_until 50 sh -c '! pgrep -f "sleep 100[12]"'
    run systemctl is-active zaro-proot-box.scope
    refute_output active
    zaro --backend proot container delete --force box >/dev/null 2>&1 || true
  done
  # No cgroup of the program's own beside systemd's.
  [ ! -e /sys/fs/cgroup/zaro-proot ]
}
