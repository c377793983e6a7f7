#!/usr/bin/env bash
# Background blur on the phone at 640x480: the frame rate it sends to OBS
# (from getStats) and the time each composed frame costs, against the plain
# camera. Chromium and Velto run in a network namespace of their own that
# holds only `lo`, so no WebRTC packet reaches a real interface.
#
#   bench/effects_blur.sh [build-dir] [seconds per phase]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_browser effects_blur.mjs 420 "${1:-$bench_root/build}" "${2:-10}"
