#!/usr/bin/env bash
# Steady load of an open dashboard with one live phone source: requests a
# second per view (from the server's request log) and the dashboard
# browser's CPU. Chromium and Velto run in a network namespace of their own
# that holds only `lo`, so no packet reaches a real interface.
#
#   bench/dashboard_load.sh [build-dir] [seconds per view]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_browser dashboard_load.mjs 300 "${1:-$bench_root/build}" "${2:-20}"
