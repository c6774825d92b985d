#!/usr/bin/env bash
# Cost of one fs::writeFileAtomic beside 0 to 100,000 other files in the
# same directory (the store's flat objects directory, manifests in refs/):
# a write looks for a killed writer's temporaries by their few names, never
# by listing the directory, so the figure should not move with the
# neighbours. Mean of 2,000 writes of 64 bytes, on /var/tmp (a disk) and
# /dev/shm (tmpfs).
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
tool=${WRITE_TOOL:-$(dirname "${ZARO_BIN:?set ZARO_BIN to the program}")/bench/write_tool}

printf '%-12s %-10s %12s\n' neighbours fs 'us/write'
for base in ${WRITE_DIRS:-/var/tmp /dev/shm}; do
  dir=$(mktemp -d "$base/zaro-write-XXXXXX")
  have=0
  for want in 0 1000 10000 30000 100000; do
    python3 - "$dir" "$have" "$want" <<'PY'
import os, sys
d, have, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(have, want):
    os.close(os.open(f"{d}/sha256-{i:064x}", os.O_WRONLY | os.O_CREAT, 0o644))
PY
    have=$want
    printf '%-12s %-10s %12s\n' "$want" "$(stat -f -c %T "$dir")" "$("$tool" "$dir" 2000)"
  done
  rm -rf "$dir"
done
