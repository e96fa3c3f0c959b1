#!/usr/bin/env bash
# Runs every test of the built sanitizer tree (build/test), then the stress tests
# under ThreadSanitizer (build/tsan), which this script builds meanwhile.
#
#   scripts/run-tests.sh [jobs]        (default: the number of cores)
#
# On two cores the suite leaves about a quarter of their time idle while its tests wait for
# their child processes, browsers and servers, so the ThreadSanitizer programs are
# compiled beside it at the lowest priority: they take the time the tests leave and
# give it back the moment a test wants it. The compiler's output goes to
# build/tsan-build.log, shown when that build fails.
set -uo pipefail

jobs=${1:-$(nproc)}
cd "$(dirname "$0")/.."
log=build/tsan-build.log

# A process group of its own, so a failed suite stops the build with all its compilers.
setsid nice -n 19 cmake --build build/tsan -j "$jobs" --target tsan_tests >"$log" 2>&1 &
builder=$!
stop_builder() { kill -TERM -- "-$builder" 2>/dev/null; wait "$builder" 2>/dev/null; }
trap stop_builder INT TERM

(cd build/test && ctest --output-on-failure -j "$jobs" -LE tsan)
rc=$?
if ((rc != 0)); then
  stop_builder
  exit "$rc"
fi

suite_end=$SECONDS
if ! wait "$builder"; then
  tail -n 200 "$log"
  echo "the ThreadSanitizer build failed; its whole output is in $log" >&2
  exit 1
fi
echo "-- the ThreadSanitizer build ended $((SECONDS - suite_end)) s after the suite"
cd build/tsan && ctest --output-on-failure -j "$jobs" -L tsan
