#!/usr/bin/env bash
# The inside of bench/copy.sh.
set -euo pipefail
. "$(dirname "$0")/load.bash"
ROUNDS=${ROUNDS:-5} FILES=${FILES:-20000} BIG_MIB=${BIG_MIB:-200}
tree=/var/lib/zaro/containers/web
mkdir -p /var/lib/zaro/containers /run/src
# COPY_FS=ext4: the containers on an ext4 file system of their own (a loop
# image), where syncs and the journal cost what they cost on a disk.
if [ "${COPY_FS:-tmpfs}" = ext4 ]; then
  truncate -s 3G /var/tmp/copy-bench.img
  mkfs.ext4 -q -F /var/tmp/copy-bench.img
  mount -o loop /var/tmp/copy-bench.img /var/lib/zaro/containers
fi
mkdir -p "$tree"
python3 - "$FILES" <<'PY'
import os, random, sys
random.seed(1)
files = int(sys.argv[1])
for i in range(files):
    d = f"/run/src/tree/d{i // 100:03d}"
    if i % 100 == 0:
        os.makedirs(d)
    with open(f"{d}/f{i % 100:03d}", "wb") as f:
        f.write(os.urandom(random.randint(64, 4096)))
PY
head -c "$((BIG_MIB << 20))" /dev/urandom >/run/src/big
cp -a /run/src/tree "$tree/out"
echo "trees on: src $(stat -f -c %T /run/src), container $(stat -f -c %T "$tree")"
python3 - "$ROUNDS" "$tree" <<'PY'
import os, shutil, statistics, subprocess, sys, time
rounds, tree = int(sys.argv[1]), sys.argv[2]

def run(argv):
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def clear(*paths):
    for p in paths:
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)

# Each case: (name, zaro argv, cp argv, before each round, after each round).
def replace_setup():
    clear(f"{tree}/rep", f"{tree}/repc")
    for d in ("rep", "repc"):
        os.makedirs(f"{tree}/{d}")
        subprocess.run(["cp", "-a", "/run/src/tree", f"{tree}/{d}/"], check=True)

cases = [
    ("new tree", ["zaro", "container", "cp", "/run/src/tree", "web:/new"], ["cp", "-a", "/run/src/tree", f"{tree}/newc"],
     lambda: clear(f"{tree}/new", f"{tree}/newc")),
    ("replace each file", ["zaro", "container", "cp", "/run/src/tree", "web:/rep"], ["cp", "-a", "/run/src/tree", f"{tree}/repc/"],
     replace_setup),
    ("copy out", ["zaro", "container", "cp", "web:/out", "/run/out"], ["cp", "-a", f"{tree}/out", "/run/outc"],
     lambda: clear("/run/out", "/run/outc")),
    ("one large file", ["zaro", "container", "cp", "/run/src/big", "web:/big"], ["cp", "-a", "/run/src/big", f"{tree}/bigc"],
     lambda: clear(f"{tree}/big", f"{tree}/bigc")),
]
print(f"{'case':<20} {'zaro s':>9} {'cp -a s':>9} {'ratio':>7}")
for name, z, c, setup in cases:
    zt, ct = [], []
    for r in range(rounds):
        # Alternating which goes first, each after the same setup.
        for which in ((z, zt), (c, ct)) if r % 2 == 0 else ((c, ct), (z, zt)):
            setup()
            subprocess.run(["sync"])
            which[1].append(run(which[0]))
    setup()
    zm, cm = statistics.median(zt), statistics.median(ct)
    print(f"{name:<20} {zm:9.3f} {cm:9.3f} {zm / cm:6.2f}x", flush=True)
PY
bench_load end
