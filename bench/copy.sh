#!/usr/bin/env bash
# `zaro container cp` beside `cp -a` of the same tree or file, in alternating
# rounds (ROUNDS, 5 by default; FILES small files, 20,000 by default): a new
# tree into a container, the same tree over one that holds every file (each
# replaced), the tree out of the container, and one file of BIG_MIB MiB (200)
# between two file systems (tmpfs to tmpfs: copy_file_range says EXDEV).
# Runs inside a plain sandbox; its trees are on tmpfs, the containers' on
# ext4 with COPY_FS=ext4 (a loop image).
set -euo pipefail
exec </dev/null  # a bench reads no input (see bench/load.bash)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --zaro "$zaro" -- bash "$here/copy_inner.bash"
