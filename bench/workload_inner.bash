#!/usr/bin/env bash
# The inside of bench/workload.sh: sizes as arguments.
set -euo pipefail
source "$(dirname "$0")/../tests/cli/helpers.bash" 2>/dev/null || true
. "$(dirname "$0")/load.bash"
# How many of the N workloads run: "all" (the default) or a number.
RUNNING=${WORKLOAD_RUNNING:-all}
mkdir -p /etc/systemd/system/systemd-nspawn@.service.d
printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --settings=override --machine=%%i\n' \
  >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
systemctl daemon-reload
# Every nspawn keeps a bus connection as root, and the system bus takes 256
# connections per user by default: past that neither machinectl nor the
# program could ask machined anything. A local config of the sandbox's bus
# (its /etc is an overlay) raises the limits for this run only.
cat >/etc/dbus-1/system-local.conf <<'XML'
<busconfig>
  <limit name="max_connections_per_user">8192</limit>
  <limit name="max_completed_connections">8192</limit>
</busconfig>
XML
systemctl reload dbus
# dbus-daemon asks for 65536 descriptors, is refused above the sandbox's
# hard limit and keeps a soft limit of 1024: a thousand connections would not
# fit. Its soft limit goes up to the hard one, set by a process of the bus's
# own user (the sandbox has no CAP_SYS_RESOURCE to do it as root).
dbus_pid=$(systemctl show dbus.service -p MainPID --value)
dbus_user=$(stat -c %U "/proc/$dbus_pid")
hard=$(awk '/^Max open files/ {print $5}' "/proc/$dbus_pid/limits")
setpriv --reuid="$dbus_user" --regid="$dbus_user" --clear-groups prlimit --pid "$dbus_pid" --nofile="$hard:$hard"
echo "bus: $(awk '/^Max open files/ {print $4}' "/proc/$dbus_pid/limits") descriptors, 8192 connections per user"
# Machines are started this many at a time, each batch registered before the
# next: machined answers registrations one by one, and a thousand asked at
# once left the later nspawns past their 25 s call timeout ("Failed to
# register machine: Connection timed out").
BATCH=${WORKLOAD_BATCH:-50}
machines_up() { machinectl list --no-legend --no-pager | wc -l; }
for n in "$@"; do
  systemctl stop 'systemd-nspawn@*.service' 2>/dev/null || true
  systemctl reset-failed 'systemd-nspawn@*.service' 2>/dev/null || true
  rm -rf /var/lib/machines/* /var/lib/zaro/workload-state.json
  python3 - "$n" <<'PY'
import json, sys
n = int(sys.argv[1])
w = {}
for i in range(1, n + 1):
    id = f"w{i}"
    w[id] = {"id": id, "type": "container", "mode": "container", "state": "stopped",
             "last_state_change": "2026-01-01T00:00:00Z", "total_runtime_seconds": 0, "wake_count": 0,
             "sleep_count": 0, "toggle_count": 0, "created_at": "2026-01-01T00:00:00Z", "machine_name": f"c-{id}-1"}
open("/var/lib/zaro/workload-state.json", "w").write(json.dumps({"workloads": w}, indent=2))
PY
  running=$RUNNING
  [ "$running" = all ] && running=$n
  # One tree, the others hard links of it: a thousand copies of BusyBox would
  # fill the sandbox's memory.
  if [ "$running" -gt 0 ]; then
    make_busybox_rootfs /var/lib/machines/c-w1-1 >/dev/null
    ln -s ../bin/busybox /var/lib/machines/c-w1-1/sbin/init
    # An init that starts nothing: no shells respawning on missing terminals.
    echo '::sysinit:/bin/true' >/var/lib/machines/c-w1-1/etc/inittab
  fi
  for i in $(seq 2 "$running"); do cp -al /var/lib/machines/c-w1-1 "/var/lib/machines/c-w$i-1"; done
  t0=$SECONDS
  for first in $(seq 1 "$BATCH" "$running"); do
    last=$((first + BATCH - 1))
    [ "$last" -le "$running" ] || last=$running
    for i in $(seq "$first" "$last"); do echo "systemd-nspawn@c-w$i-1.service"; done | xargs -r systemctl start --no-block
    for _ in $(seq 1 600); do
      [ "$(machines_up)" -ge "$last" ] && break
      [ "$(systemctl list-jobs --no-legend | wc -l)" -eq 0 ] && break  # failed ones will not come
      sleep 0.5
    done
  done
  up=$(machines_up)
  failed=$(systemctl list-units --failed --no-legend --plain 'systemd-nspawn@*' | wc -l)
  echo "N=$n: $up of $running machines running (booted systemd-nspawn, $BATCH at a time, $((SECONDS - t0)) s), $failed units failed"
  if [ "$up" -lt "$running" ]; then
    systemctl list-units --failed --no-legend --plain 'systemd-nspawn@*' | head -1 | cut -d' ' -f1 |
      xargs -r journalctl --no-pager -n 5 -u
    exit 1
  fi
  bench_load "N=$n"
  echo "N=$n: zaro workload list shows $(zaro workload list --no-color | grep -c ' running ') running"
  seq 1 "$n" | sed 's/.*/machinectl show c-w&-1 -p State --value/' >/run/probes.sh
  out=/run/bench-$n.json
  hyperfine -N -i --warmup "${WORKLOAD_WARMUP:-1}" --runs "${WORKLOAD_RUNS:-5}" --export-json "$out" \
    -n "zaro workload list" "zaro workload list" \
    -n "machinectl show x N" "bash /run/probes.sh" \
    ${ZARO_BEFORE:+-n "earlier zaro workload list" "$ZARO_BEFORE workload list"} >/dev/null 2>&1 || true
  python3 - "$out" "$n" <<'PY'
import json, sys
n = int(sys.argv[2])
r = {x["command"]: sorted(x["times"])[len(x["times"]) // 2] for x in json.load(open(sys.argv[1]))["results"]}
z, m = r["zaro workload list"], r["machinectl show x N"]
print(f"N={n}: zaro workload list {z*1e3:.1f} ms ({z/n*1e3:.3f} ms/workload), "
      f"machinectl show x N {m*1e3:.1f} ms, ratio {z/m:.3f}x")
if "earlier zaro workload list" in r:
    b = r["earlier zaro workload list"]
    print(f"N={n}: earlier build's zaro workload list {b*1e3:.1f} ms ({b/n*1e3:.3f} ms/workload)")
PY
  bench_load "N=$n, end"
done
