#!/usr/bin/env bash
# Time and peak memory of removing a container tree thousands of levels
# deep (names of 200 bytes) with `zaro container delete`, beside `rm -rf` of
# the same tree, in one sandbox with systemd (the delete runs the unit's
# commands too). The figures are the elapsed seconds and the largest
# resident set of the command (/usr/bin/time %e and %M, in KiB); the time
# should grow linearly with the depth, as rm's does.
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}

exec "$src/tests/sandbox/run" --systemd --zaro "$zaro" -- bash -s <<'INNER'
set -euo pipefail
deep() { # DIR LEVELS
  python3 - "$1" "$2" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 200
for _ in range(int(sys.argv[2])):
    os.mkdir(name, dir_fd=fd)
    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
os.close(fd)
PY
}
printf '%-8s %22s %22s\n' levels 'zaro delete' 'rm -rf'
for levels in ${DEEPTREE_LEVELS:-3000 10000 30000 60000}; do
  zaro container create --name deep >/dev/null
  deep /var/lib/zaro/containers/deep "$levels"
  z=$( { /usr/bin/time -f '%es %MKiB' zaro container delete deep >/dev/null; } 2>&1 | tail -1)
  mkdir -p /var/lib/zaro/plain
  deep /var/lib/zaro/plain "$levels"
  r=$( { /usr/bin/time -f '%es %MKiB' rm -rf /var/lib/zaro/plain; } 2>&1 | tail -1)
  printf '%-8s %22s %22s\n' "$levels" "$z" "$r"
done
INNER
