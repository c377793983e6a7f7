#!/usr/bin/env bash
# Phone camera to OBS on loopback: start-to-first-frame over 10 fresh phones
# and the phone browser's CPU with 1 and 4 receivers. Chromium and Velto run
# in a network namespace of their own that holds only `lo`, so no WebRTC
# packet reaches a real interface.
#
#   bench/camera_to_obs.sh [build-dir] [runs]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_browser camera_to_obs.mjs 600 "${1:-$bench_root/build}" "${2:-10}"
