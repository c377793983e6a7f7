#!/usr/bin/env bash
# Background blur on the phone at 640x480: the frame rate it sends to OBS
# (from getStats) and the time each composed frame costs, against the plain
# camera. Chromium and Velto run in a network namespace of their own that
# holds only `lo`, so no WebRTC packet reaches a real interface.
#
#   bench/effects_blur.sh [build-dir] [seconds per phase]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
[[ -d "$root/web/dev/node_modules/playwright-core" ]] || { echo "run scripts/install-deps.sh first (web/dev)" >&2; exit 1; }
if [[ "${VELTO_BENCH_STAGE:-}" != namespace ]]; then
  exec env VELTO_BENCH_STAGE=namespace unshare --net --fork --kill-child "$0" "$build" "$seconds"
fi
links=$(ip -o link | wc -l)
[[ "$links" == 1 ]] || { echo "not in a private network namespace" >&2; exit 1; }
ip link set lo up
exec timeout 300 node "$root/bench/effects_blur.mjs" "$velto" "$seconds"
