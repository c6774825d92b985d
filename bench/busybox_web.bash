# Sourced inside a systemd sandbox, after tests/cli/helpers.bash, by the
# benchmarks that exec into a container.
# start_busybox_web: a BusyBox container "web" under the real systemd-nspawn
# unit, started; its leader's PID in $leader.
start_busybox_web() {
  ip link add zarobr0 type bridge 2>/dev/null || true
  ip link set zarobr0 up
  make_busybox_rootfs /var/lib/zaro/images/busybox
  zaro container create --name web --image busybox >/dev/null
  zaro container start web >/dev/null
  until machinectl show web -p Leader >/dev/null 2>&1; do sleep 0.2; done
  # shellcheck disable=SC2034 # read by the script that sources this
  leader=$(machinectl show web -p Leader --value)
}
