#!/usr/bin/env bash
# Runs every test of the built sanitizer tree (build/test), and the stress tests under
# ThreadSanitizer (build/tsan), which this script builds meanwhile.
#
#   scripts/run-tests.sh [jobs]        (default: the number of cores)
#
# On two cores the suite leaves about a quarter of their time idle while its tests wait for
# their child processes, browsers and servers, so the ThreadSanitizer programs are
# compiled beside it at the lowest priority, taking the time the suite leaves and giving
# it back the moment a test wants it, and their stress tests run beside the suite as
# soon as they are built. The compiler's and the stress tests' output go to
# build/tsan-build.log and build/tsan-tests.log; the one of a failed step is shown.
set -uo pipefail

jobs=${1:-$(nproc)}
# Half as many tests again as cores: a good part of the suite waits (for its browsers,
# children and servers) rather than computes, and with one test a core the cores sat
# idle for about a seventh of the suite once nothing else was left beside it. The
# stress tests compute throughout and keep one a core.
tests=$(( jobs + (jobs + 1) / 2 ))
cd "$(dirname "$0")/.."
build_log=build/tsan-build.log
tests_log=build/tsan-tests.log
rm -f "$tests_log"

# A process group of its own, so a failed suite stops the build with all its compilers.
# It exits 2 for a failed build and 1 for a failed stress test. Only the build yields:
# a stress test at the lowest priority beside a busy suite would get so little of the
# cores that it could reach its time limit.
setsid bash -c '
  nice -n 19 cmake --build build/tsan -j "$1" --target tsan_tests >"$2" 2>&1 || exit 2
  start=$SECONDS
  (cd build/tsan && ctest --output-on-failure -j "$1" -L tsan) >"$3" 2>&1
  rc=$?
  echo "-- the stress tests took $((SECONDS - start)) s" >>"$3"
  exit $((rc == 0 ? 0 : 1))' stress "$jobs" "$build_log" "$tests_log" &
stress=$!
stop_stress() { kill -TERM -- "-$stress" 2>/dev/null; wait "$stress" 2>/dev/null; }
trap stop_stress INT TERM

(cd build/test && ctest --output-on-failure -j "$tests" -LE tsan)
rc=$?
if ((rc != 0)); then
  stop_stress
  exit "$rc"
fi

suite_end=$SECONDS
wait "$stress"
stress_rc=$?
echo "-- the ThreadSanitizer build and stress tests ended $((SECONDS - suite_end)) s after the suite"
if ((stress_rc == 2)); then
  tail -n 200 "$build_log"
  echo "the ThreadSanitizer build failed; its whole output is in $build_log" >&2
  exit 1
fi
cat "$tests_log"
exit "$stress_rc"
