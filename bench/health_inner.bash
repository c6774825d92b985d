#!/usr/bin/env bash
# The inside of bench/health.sh.
set -euo pipefail
here=$(dirname "$0")
source "$here/../tests/cli/helpers.bash" 2>/dev/null || true  # its bats loads fail outside bats
. "$here/load.bash"
mkdir -p /etc/systemd/system/systemd-nspawn@.service.d
printf '[Service]\nExecStart=\nExecStart=systemd-nspawn --quiet --keep-unit --boot --kill-signal=SIGUSR2 --settings=override --machine=%%i\n' \
  >/etc/systemd/system/systemd-nspawn@.service.d/zz-sandbox.conf
systemctl daemon-reload
make_busybox_rootfs /var/lib/machines/web >/dev/null
ln -s ../bin/busybox /var/lib/machines/web/sbin/init
echo '::sysinit:/bin/true' >/var/lib/machines/web/etc/inittab
systemctl start systemd-nspawn@web.service
wait_until 100 machinectl show web --property=Leader
mkdir -p /run/www
echo ok >/run/www/healthz
busybox httpd -p 127.0.0.1:18081 -h /run/www
wait_until 100 curl -sf http://127.0.0.1:18081/healthz
zaro health configure web --http /healthz --port 18081 >/dev/null
zaro --no-color health check web | grep -q 'web is healthy'
"$here/interleave.py" "${HEALTH_ROUNDS:-10}" /dev/null -- -N --warmup 3 --runs 20 \
  -n "curl" "curl -s -o /dev/null http://127.0.0.1:18081/healthz" \
  -n "zaro health check" "zaro --no-color health check web"
