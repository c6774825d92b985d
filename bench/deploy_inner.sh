#!/usr/bin/env bash
# The inside of bench/deploy.sh: $1 is deploy_tool, $2 the repo root.
set -euo pipefail
tool=$1
ZARO_SRC=$2
# shellcheck source=/dev/null
source <(sed -n '/^make_busybox_rootfs()/,/^}/p' "$ZARO_SRC/tests/cli/helpers.bash")

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

checks=${DEPLOY_BENCH_CHECKS:-500}
mkdir -p /run/www && echo ok >/run/www/healthz
python3 -m http.server --bind 127.0.0.1 --directory /run/www 18090 >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:18090/healthz && break; sleep 0.1; done

echo "HTTP checks, $checks each"
ours=$("$tool" 18090 /healthz "$checks")
t0=$(now)
for _ in $(seq "$checks"); do curl -sf -o /dev/null http://127.0.0.1:18090/healthz; done
t1=$(now)
theirs=$(div "$checks" "$(secs "$t0" "$t1")")
printf '  DefaultHealthChecker: %.0f checks/s\n  curl -sf loop:        %.0f checks/s\n  ratio:                %.1fx\n' \
  "$ours" "$theirs" "$(div "$ours" "$theirs")"

ip link add zarobr0 type bridge 2>/dev/null || true
ip link set zarobr0 up
make_busybox_rootfs /var/lib/zaro/images/busybox
C=/var/lib/zaro/containers
for n in ${DEPLOY_BENCH_SIZES:-5 20 50}; do
  for i in $(seq "$n"); do
    zaro container create --name "b$n-$i" --image busybox >/dev/null
    systemctl start "zaro-container@b$n-$i.service"
  done
  t0=$(now)
  zaro deploy rolling "b$n" --image "ref-$n" >/dev/null
  t1=$(now)
  for i in $(seq "$n"); do
    systemctl stop "zaro-container@b$n-$i.service"
    printf 'shell-%s' "$n" >"$C/b$n-$i/.zaro-cas-ref"
    systemctl start "zaro-container@b$n-$i.service"
  done
  t2=$(now)
  ours=$(secs "$t0" "$t1")
  theirs=$(secs "$t1" "$t2")
  printf 'rolling deploy of %d containers: zaro %.2f s, shell loop %.2f s, ratio %.2fx\n' \
    "$n" "$ours" "$theirs" "$(div "$ours" "$theirs")"
  for i in $(seq "$n"); do zaro container delete "b$n-$i" --force >/dev/null; done
done
