#!/usr/bin/env bash
# Installs what Velto needs, builds it and runs it without a tray icon.
# Extra arguments go to velto, e.g. scripts/run.sh --http-port 8080
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/src/main/velto" --no-tray "$@"
