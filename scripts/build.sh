#!/usr/bin/env bash
# Configures and builds one tree.
#   scripts/build.sh            -> build/       (RelWithDebInfo)
#   scripts/build.sh asan       -> build-asan/  (AddressSanitizer + UBSan, tests only)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flavour=${1:-release}
target=""
jobs=$(nproc)

case "$flavour" in
  release)
    dir="$root/build"
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    ;;
  asan)
    dir="$root/build-asan"
    args=(-DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BUILD_BENCHMARKS=OFF)
    target=velto_unit_tests  # the sanitizer run covers the unit tests
    ;;
  *)
    echo "unknown build flavour: $flavour" >&2
    exit 2
    ;;
esac

"$root/scripts/install-web-vendor.sh"
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" ${VELTO_MODEL_DIR:+"-DVELTO_MODEL_DIR=$VELTO_MODEL_DIR"} >/dev/null
cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
if [[ "$flavour" == release ]]; then
  ln -sf build/compile_commands.json "$root/compile_commands.json"
fi
