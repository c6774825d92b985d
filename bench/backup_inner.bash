#!/usr/bin/env bash
# The inside of bench/backup.sh; the number of runs as argument, then "all",
# "toggle" (the toggle lines alone) or "assembly" (all but the toggle).
set -euo pipefail
runs=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/cli/helpers.bash" 2>/dev/null || true
source "$here/tree.bash"
"$here/../tests/fakes/zaro-runtime-install" >/dev/null
mkdir -p /etc/systemd/system/systemd-nspawn@.service.d
printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --settings=override --machine=%%i\nTimeoutStopSec=20s\n' \
  >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
systemctl daemon-reload

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
clock() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
line() { printf '  %-44s %8.3f s   %5.2fx %s\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)" "$4"; }

# A bootable BusyBox tree with the store bench's files under /srv.
tree=/var/lib/machines/c-bw-1
zaro workload create --name bw >/dev/null
make_busybox_rootfs "$tree" >/dev/null
ln -s ../bin/busybox "$tree/sbin/init"
make_tree "$tree/srv" small
sums="cd $tree && find . -type f -print0 | xargs -0 sha256sum >/dev/null"

# "toggle" as the second argument (BACKUP_BENCH_ONLY=toggle) runs the toggle lines alone.
if [ "${2:-all}" != toggle ]; then
echo "== backup create, unchanged tree (warm)"
id=$(zaro --no-color backup create bw | sed -n 's/^  ✓ Backup created: //p')
before=$(ls /var/lib/zaro/cas/objects | wc -l)
s=() z=()
bash -c "$sums"
for _ in $(seq "$runs"); do s+=("$(clock bash -c "$sums")"); z+=("$(clock zaro backup create bw)"); done
ms=$(printf '%s\n' "${s[@]}" | median); mz=$(printf '%s\n' "${z[@]}" | median)
line "sha256sum of the files" "$ms" "$ms" sha256sum
line "zaro backup create" "$mz" "$ms" sha256sum
echo "  objects before/after: $before/$(ls /var/lib/zaro/cas/objects | wc -l)"

# A restore and a workload's tree are copies of their own (a write there
# must never reach the store), so both are set against cp -a and
# cp -r --reflink=auto of the same files on the same file system.
echo "== backup restore against cp -a and cp -r --reflink=auto (all on the store's file system)"
zaro backup restore "$id" --target /var/lib/zaro/bench-src >/dev/null
c=() f=() r=()
for _ in $(seq "$runs"); do
  rm -rf /var/lib/zaro/cpa /var/lib/zaro/cpr /var/lib/zaro/r
  c+=("$(clock cp -a /var/lib/zaro/bench-src /var/lib/zaro/cpa)")
  f+=("$(clock cp -r --reflink=auto /var/lib/zaro/bench-src /var/lib/zaro/cpr)")
  r+=("$(clock zaro backup restore "$id" --target /var/lib/zaro/r)")
done
mc=$(printf '%s\n' "${c[@]}" | median); mf=$(printf '%s\n' "${f[@]}" | median); mr=$(printf '%s\n' "${r[@]}" | median)
line "cp -a" "$mc" "$mc" "cp -a"
line "cp -r --reflink=auto" "$mf" "$mc" "cp -a"
line "zaro backup restore" "$mr" "$mc" "cp -a"
rm -rf /var/lib/zaro/cpa /var/lib/zaro/cpr /var/lib/zaro/r

echo "== workload create from a stored image against cp -a and cp -r --reflink=auto (into /var/lib/machines)"
# The image is stored once (the tree's own manifest), so each create assembles only.
zaro workload create --name seed --image /var/lib/zaro/bench-src >/dev/null
c=() f=() w=()
for i in $(seq "$runs"); do
  rm -rf /var/lib/machines/cpa /var/lib/machines/cpr
  c+=("$(clock cp -a /var/lib/zaro/bench-src /var/lib/machines/cpa)")
  f+=("$(clock cp -r --reflink=auto /var/lib/zaro/bench-src /var/lib/machines/cpr)")
  w+=("$(clock zaro workload create --name "w$i" --image bench-src)")
  [ -f "/var/lib/machines/c-w$i-1/srv/d000/f00000" ] || { echo "workload create w$i made no tree" >&2; exit 1; }
  rm -rf "/var/lib/machines/c-w$i-1"
done
mc=$(printf '%s\n' "${c[@]}" | median); mf=$(printf '%s\n' "${f[@]}" | median); mw=$(printf '%s\n' "${w[@]}" | median)
line "cp -a" "$mc" "$mc" "cp -a"
line "cp -r --reflink=auto" "$mf" "$mc" "cp -a"
line "zaro workload create (stored image)" "$mw" "$mc" "cp -a"
rm -rf /var/lib/machines/cpa /var/lib/machines/cpr /var/lib/machines/c-seed-1 /var/lib/zaro/bench-src
fi

[ "${2:-all}" = assembly ] && exit 0
echo "== workload toggle of a stopped workload against tar czf + rm -rf + tar xzf"
t=() g=()
for i in $(seq "$runs"); do
  # The same work by hand: pack, remove, unpack into the other mode's place.
  mkdir -p /var/lib/zaro/vms/by-hand
  t+=("$(clock bash -c "tar czf /var/lib/zaro/by-hand.tar.gz -C $tree . && rm -rf $tree && tar xzf /var/lib/zaro/by-hand.tar.gz -C /var/lib/zaro/vms/by-hand")")
  mkdir -p "$tree"
  tar xzf /var/lib/zaro/by-hand.tar.gz -C "$tree"
  rm -rf /var/lib/zaro/by-hand.tar.gz /var/lib/zaro/vms/by-hand
  zaro workload stop bw >/dev/null 2>&1 || true
  if ((i % 2)); then to=hybrid-kvm; else to=container; fi
  g+=("$(clock zaro workload toggle bw --target-mode "$to")")
  [ "$(jq -r .workloads.bw.mode /var/lib/zaro/workload-state.json)" = "$to" ] || { echo "toggle to $to failed" >&2; exit 1; }
  tree=$(if [ "$to" = container ]; then echo "/var/lib/machines/$(jq -r .workloads.bw.machine_name /var/lib/zaro/workload-state.json)"; else echo /var/lib/zaro/vms/bw; fi)
  rm -rf /var/lib/zaro/toggle-snapshots
done
mt=$(printf '%s\n' "${t[@]}" | median); mg=$(printf '%s\n' "${g[@]}" | median)
line "tar czf + rm -rf + tar xzf" "$mt" "$mt" "tar"
line "zaro workload toggle (stopped)" "$mg" "$mt" "tar"
echo "  rounds (tar line / toggle): $(for i in "${!t[@]}"; do printf '%.2f/%.2f ' "${t[$i]}" "${g[$i]}"; done)"
