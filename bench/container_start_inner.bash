#!/usr/bin/env bash
# The inside of bench/container_start.sh.
set -euo pipefail
source "$(dirname "$0")/../tests/cli/helpers.bash" 2>/dev/null || true
. "$(dirname "$0")/load.bash"
ROUNDS=${ROUNDS:-15}
ip link add zarobr0 type bridge 2>/dev/null || true
ip link set zarobr0 up
make_busybox_rootfs /var/lib/zaro/images/busybox >/dev/null
zaro container create --name web --image busybox >/dev/null
# A container workload's machine c-web-1, booted by the host's
# systemd-nspawn@.service: its tree made bootable here as the workload tests do.
zaro workload create --name web --image busybox >/dev/null
rm -rf /var/lib/machines/c-web-1
busybox_machine c-web-1
python3 - "$ROUNDS" <<'PY'
import os, statistics, subprocess, sys, time
rounds = int(sys.argv[1])
cases = [
    ("container start", "zaro-container@web.service", ["zaro", "container", "start", "web"]),
    ("workload start", "systemd-nspawn@c-web-1.service", ["zaro", "workload", "start", "web"]),
]

def reached(cg):
    # The command runs once a process of the unit runs another program than systemd-nspawn
    # or systemd's own (the unit's process before it executes systemd-nspawn: a Type=simple
    # start can return before that exec).
    for root, _, files in os.walk(cg):
        if "cgroup.procs" not in files:
            continue
        try:
            pids = open(os.path.join(root, "cgroup.procs")).read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) not in ("systemd-nspawn", "systemd"):
                    return True
            except OSError:
                pass
    return False

def stop(unit):
    subprocess.run(["systemctl", "stop", unit], check=True)
    subprocess.run(["systemctl", "reset-failed", unit], stderr=subprocess.DEVNULL)

def systemd_round(unit, cg):
    t0 = time.monotonic()
    subprocess.run(["systemctl", "start", unit], check=True)
    t1 = time.monotonic()
    while not reached(cg):
        time.sleep(0.001)
    return t1 - t0, time.monotonic() - t0

def zaro_round(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0

med = statistics.median
print(f"rounds: {rounds} each, alternating")
for name, unit, cmd in cases:
    # The unit's group as systemd names it (the template's slice), while it runs.
    subprocess.run(["systemctl", "start", unit], check=True)
    cg = "/sys/fs/cgroup" + subprocess.run(["systemctl", "show", "-p", "ControlGroup", "--value", unit],
                                           check=True, capture_output=True, text=True).stdout.strip()
    stop(unit)
    starts, reaches, zaros = [], [], []
    for i in range(rounds):
        for which in (("s", "z") if i % 2 == 0 else ("z", "s")):
            if which == "s":
                a, b = systemd_round(unit, cg)
                starts.append(a); reaches.append(b)
            else:
                zaros.append(zaro_round(cmd))
            stop(unit)
    print(f"{name}, {unit}:")
    print(f"  systemctl start:                 {med(starts)*1000:7.1f} ms")
    print(f"  systemctl start + command runs:  {med(reaches)*1000:7.1f} ms")
    print(f"  zaro {name + ':':26} {med(zaros)*1000:7.1f} ms  ({med(zaros)/med(reaches):.2f}x)")
PY
bench_load end
