#!/usr/bin/env bash
# Deploy-time health checks and rolling deploys, side by side with what an
# administrator would script: `curl -sf` in a loop, and a loop of
# systemctl stop, a written reference and systemctl start. Runs inside the
# systemd sandbox with real containers.
set -euo pipefail
. "$(dirname "$0")/load.bash"
here=$(cd "$(dirname "$0")" && pwd)
tool=$(dirname "$ZARO_BIN")/bench/deploy_tool
exec "$here/../tests/sandbox/run" --systemd --zaro "$ZARO_BIN" -- bash "$here/deploy_inner.sh" "$tool" "$here/.."
