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
unit=zaro-container@web.service
python3 - "$ROUNDS" "$unit" <<'PY'
import os, statistics, subprocess, sys, time
rounds, unit = int(sys.argv[1]), sys.argv[2]
cg = "/sys/fs/cgroup/system.slice/system-zaro\\x2dcontainer.slice/" + unit

def reached():
    # The command runs once a process of the unit runs another program than systemd-nspawn.
    for root, _, files in os.walk(cg):
        if "cgroup.procs" not in files:
            continue
        try:
            pids = open(os.path.join(root, "cgroup.procs")).read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                if not os.readlink(f"/proc/{pid}/exe").endswith("systemd-nspawn"):
                    return True
            except OSError:
                pass
    return False

def stop():
    subprocess.run(["systemctl", "stop", unit], check=True)
    subprocess.run(["systemctl", "reset-failed", unit], stderr=subprocess.DEVNULL)

def systemd_round():
    t0 = time.monotonic()
    subprocess.run(["systemctl", "start", unit], check=True)
    t1 = time.monotonic()
    while not reached():
        time.sleep(0.001)
    return t1 - t0, time.monotonic() - t0

def zaro_round():
    t0 = time.monotonic()
    subprocess.run(["zaro", "container", "start", "web"], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0

starts, reaches, zaros = [], [], []
for i in range(rounds):
    for which in (("s", "z") if i % 2 == 0 else ("z", "s")):
        if which == "s":
            a, b = systemd_round()
            starts.append(a); reaches.append(b)
        else:
            zaros.append(zaro_round())
        stop()
med = statistics.median
print(f"rounds: {rounds} each, alternating")
print(f"systemctl start:                 {med(starts)*1000:7.1f} ms")
print(f"systemctl start + command runs:  {med(reaches)*1000:7.1f} ms")
print(f"zaro container start:            {med(zaros)*1000:7.1f} ms  ({med(zaros)/med(reaches):.2f}x)")
PY
bench_load end
