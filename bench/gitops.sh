#!/usr/bin/env bash
# `gitops sync` of an unchanged repository of 10,000 files against one
# `git fetch` of a clone of the same depth, at two history lengths. The sync
# is the whole command: its start, the lock, the fetch (the work tree's lstat
# walk runs beside it) and the child `workload restart` (of no workload, so it
# fails fast). Runs inside a systemd sandbox, as on a host, so that child finds
# the machines over the system bus as it does there (a plain sandbox has no bus
# and makes it fall back to `machinectl`); the repositories live on its /srv
# (tmpfs).
# Usage: bench/gitops.sh [FILES] [COMMITS...]  (default 10000 1 500)
#
# bench/gitops.sh push PEER: the receiver (`gitops serve`) answering a signed
# push of 100 KB, side by side with the program PEER (an earlier build):
# wrk, one connection and then eight, in alternating rounds. The push names
# a branch no pipeline follows, so each is read, checked, parsed and answered
# and no sync runs.
set -euo pipefail
. "$(dirname "$0")/load.bash"
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -gt 0 ] || set -- 10000 1 500
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- bash "$here/gitops_inner.bash" "$@"
