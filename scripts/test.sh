#!/usr/bin/env bash
# Installs what the tests need, builds the normal and the sanitizer tree, and
# runs every test: all of them in the normal tree, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# Most tests wait (for a browser, a timer, another process) more than they
# compute: a small machine runs twice as many at once as it has processors.
slots=$((jobs < 4 ? jobs * 2 : jobs))
"$root/scripts/install-deps.sh"

"$root/scripts/build.sh" release
# The sanitizer tree builds meanwhile, at the lowest priority: it takes only
# the processor time the tests leave. Its own session is a scheduling group of
# its own, which the kernel weighs as much as the tests' unless the group
# itself is lowered too.
mkdir -p "$root/build-asan"
asan_log="$root/build-asan/build.log"
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$0" asan' \
  "$root/scripts/build.sh" >"$asan_log" 2>&1 &
asan_build=$!
if ! (cd "$root/build" && ctest --output-on-failure -j "$slots" --timeout 600); then
  kill -- -"$asan_build" 2>/dev/null || true
  exit 1
fi
if ! wait "$asan_build"; then
  cat "$asan_log"
  exit 1
fi
tail -n 1 "$asan_log"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$slots" -L unit --timeout 600)
echo "all tests passed"
