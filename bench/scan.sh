#!/usr/bin/env bash
# security scan of a dpkg database against the OSV stand-in (tests/fakes/osv-fake,
# HTTPS on loopback as api.osv.dev), beside the floor a user would reach by hand
# on the same database: dpkg-query -W, then curl posting the same batches of
# 1000 queries. Growth with the number of packages (the host's database padded
# with synthetic stanzas to PKGS) and with the size of the feed (FEEDS records).
# Best wall time of RUNS runs each.
# Usage: ZARO_BIN=build-bench/zaro bench/scan.sh  (PKGS="900 5000 20000" FEEDS="10000 100000" RUNS=3)
set -euo pipefail
exec </dev/null  # a bench reads no input (see bench/load.bash)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
if [[ ${1:-} != --inner ]]; then
  for t in python3 curl jq dpkg-query openssl; do command -v $t >/dev/null || { echo "$t missing" >&2; exit 1; }; done
  exec "$src/tests/sandbox/run" --zaro "${ZARO_BIN:?set ZARO_BIN to the program}" -- bash "$here/scan.sh" --inner
fi

ZARO_SRC=$src
wait_until() { local n=$1 i; shift; for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
source "$src/tests/fixtures/osv/lib.bash"
runs=${RUNS:-3}
work=/run/scan-bench
mkdir -p $work
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# tree PKGS: the host's os-release and dpkg status, padded with synthetic
# installed packages synth-0... to PKGS stanzas.
tree() {
  local n=$1 have
  rm -rf $work/tree && mkdir -p $work/tree/etc $work/tree/var/lib/dpkg
  cp /etc/os-release $work/tree/etc/
  cp /var/lib/dpkg/status $work/tree/var/lib/dpkg/status
  have=$(grep -c '^Package: ' /var/lib/dpkg/status)
  python3 - "$have" "$n" >>$work/tree/var/lib/dpkg/status <<'PY'
import sys
have, n = int(sys.argv[1]), int(sys.argv[2])
for i in range(max(0, n - have)):
    print(f"\nPackage: synth-{i}\nStatus: install ok installed\nMaintainer: Bench <bench@example.test>\nArchitecture: amd64\nVersion: 1.0-{i % 7}\nDescription: synthetic package {i}")
PY
}

# The floor's batches: the same queries zaro sends, 1000 per request.
batches() {
  rm -f $work/batch-*.json
  dpkg-query --admindir=$work/tree/var/lib/dpkg -W -f='${db:Status-Status}\t${Package}\t${Version}\n' |
    awk -F'\t' '$1 == "installed" || $1 == "half-installed" {print $2 "\t" $3}' |
    python3 -c '
import json, sys
rows = [l.rstrip("\n").split("\t") for l in sys.stdin]
for k in range(0, len(rows), 1000):
    q = [{"package": {"name": n, "ecosystem": "Debian"}, "version": v} for n, v in rows[k:k + 1000]]
    json.dump({"queries": q}, open(f"/run/scan-bench/batch-{k // 1000:03d}.json", "w"))'
}

floor() {
  dpkg-query --admindir=$work/tree/var/lib/dpkg -W >/dev/null
  for b in $work/batch-*.json; do
    curl -sS -o /dev/null -H 'Content-Type: application/json' -H 'Expect:' --data-binary @"$b" https://api.osv.dev/v1/querybatch
  done
}

best() { # CMD...: best wall seconds of $runs runs
  local i s e w=999999
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    w=$(awk -v s="$s" -v e="$e" -v w="$w" 'BEGIN{d = e - s; print (d < w ? d : w)}')
  done
  echo "$w"
}

started=0
for feed in ${FEEDS:-10000 100000}; do
  # 200 records on synthetic packages, whatever the feed's size.
  python3 -c '
import json
print(json.dumps([{"id": "BENCH-%04d" % i, "modified": "2024-01-01T00:00:00Z", "summary": "bench %d" % i,
  "severity": [{"type": "CVSS_V3", "score": "7.5"}],
  "affected": [{"package": {"name": "synth-%d" % (i * 7), "ecosystem": "Debian"},
                "ranges": [{"type": "ECOSYSTEM", "events": [{"introduced": "0"}, {"fixed": "2.0"}]}]}]}
  for i in range(200)]))' | "$src/tests/fixtures/osv/make-feed" $work/feed.json "$feed"
  if ((started)); then
    pid=$(cat $OSV/ready)
    stop_osv
    wait "$pid" 2>/dev/null || true
  fi
  start_osv $work/feed.json
  started=1
  osv_mode full
  for n in ${PKGS:-900 5000 20000}; do
    tree "$n"
    batches
    count=$(zaro security scan --rootfs $work/tree --format json | jq '.PackageCount')
    vulns=$(zaro security scan --rootfs $work/tree --format json | jq '.Vulns | length')
    z=$(best zaro security scan --rootfs $work/tree --format json)
    f=$(best floor)
    awk -v n="$count" -v v="$vulns" -v feed="$feed" -v z="$z" -v f="$f" \
      'BEGIN{printf "feed %6d  packages %6d  vulns %4d  zaro %6.3f s  floor %6.3f s  ratio %.2fx  zaro per 1000 packages %.3f s\n", feed, n, v, z, f, z / f, z / n * 1000}'
  done
done
stop_osv
