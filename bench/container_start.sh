#!/usr/bin/env bash
# `zaro container start web` against `systemctl start zaro-container@web.service` of the same
# unit plus the time until the container's command runs, and `zaro workload start web` against
# `systemctl start systemd-nspawn@c-web-1.service` plus the time until its machine's init runs,
# in alternating rounds (ROUNDS, 15 by default). Runs inside a systemd sandbox; a BusyBox
# container whose command is `sleep infinity`, and a BusyBox machine booted with its init.
set -euo pipefail
exec </dev/null  # a bench reads no input (see bench/load.bash)
zaro=${ZARO_BIN:?set ZARO_BIN to the program}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
exec "$repo/tests/sandbox/run" --systemd --zaro "$zaro" -- bash "$here/container_start_inner.bash"
