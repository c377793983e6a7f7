#!/usr/bin/env bash
# Phone camera to OBS on loopback: start-to-first-frame over 10 fresh phones
# and the phone browser's CPU with 1 and 4 receivers. Chromium and Velto run
# in a network namespace of their own that holds only `lo`, so no WebRTC
# packet reaches a real interface.
#
#   bench/camera_to_obs.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${2:-10}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
[[ -d "$root/web/dev/node_modules/playwright-core" ]] || { echo "run scripts/install-deps.sh first (web/dev)" >&2; exit 1; }
if [[ "${VELTO_BENCH_STAGE:-}" != namespace ]]; then
  exec env VELTO_BENCH_STAGE=namespace unshare --net --fork --kill-child "$0" "$build" "$runs"
fi
links=$(ip -o link | wc -l)
[[ "$links" == 1 ]] || { echo "not in a private network namespace" >&2; exit 1; }
ip link set lo up
exec timeout 600 node "$root/bench/camera_to_obs.mjs" "$velto" "$runs"
