#!/usr/bin/env bash
# The inside of bench/deploy_history.sh's whole deploys: $1 is the repo root,
# $2 the deploys of each target, $3 (optional) another zaro to time the same way.
set -euo pipefail
ZARO_SRC=$1
rounds=$2
other=${3:-}
# shellcheck source=/dev/null
source <(sed -n '/^make_busybox_rootfs()/,/^}/p' "$ZARO_SRC/tests/cli/helpers.bash")

ip link add zarobr0 type bridge 2>/dev/null || true
ip link set zarobr0 up
make_busybox_rootfs /var/lib/zaro/images/busybox
H=/var/lib/zaro/deployments
mkdir -p $H

# history TARGET ENTRIES: that many finished deploys, as the store writes them.
history() {
  awk -v t="$1" -v n="$2" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "- id: deploy-%d\n  target: %s\n  strategy: rolling\n  old_ref: r%d\n  new_ref: r%d\n  status: complete\n  started_at: \"2026-01-02T%02d:%02d:%02dZ\"\n  completed_at: \"2026-01-02T%02d:%02d:%02dZ\"\n  instances_updated: 1\n",
        i, t, i, i + 1, int(i / 3600) % 24, int(i / 60) % 60, i % 60, int(i / 3600) % 24, int(i / 60) % 60, i % 60
  }' >"$H/$1.yaml"
}

now() { date +%s.%N; }
# One target per history length, one instance each; the deploys of the two
# take turns, so both meet the same load.
for bin in zaro ${other:+"$other"}; do
  for t in e0 e55000; do
    zaro container create --name "$t-1" --image busybox >/dev/null
    systemctl start "zaro-container@$t-1.service"
    rm -f "$H/$t.yaml" "$H/$t.yaml.pending"
    history "$t" "${t#e}"
  done
  declare -A times=()
  for i in $(seq "$rounds"); do
    for t in e0 e55000; do
      t0=$(now)
      "$bin" deploy rolling "$t" --image "ref-$i" >/dev/null
      t1=$(now)
      times[$t]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') "
    done
  done
  for t in e0 e55000; do
    printf '%s: %6d entries: median %s s of %s (%s)\n' "$bin" "${t#e}" \
      "$(printf '%s\n' ${times[$t]} | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')" \
      "$rounds" "${times[$t]% }"
  done
  for t in e0 e55000; do
    zaro container delete "$t-1" --force >/dev/null
  done
  unset times
done
