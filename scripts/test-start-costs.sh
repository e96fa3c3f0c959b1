#!/usr/bin/env bash
# What starting the test processes costs: every test runs in a process of its own, so
# each program's start (loading its libraries, the sanitizer's set-up, static
# initialisers, the leak check at exit) is paid once per test it holds. Prints each
# program's CPU milliseconds for a run that selects no test (the median of five), its
# number of tests, and the sum over the suite.
#
#   scripts/test-start-costs.sh [build folder] [cpu]   (default build/test, the last core)
set -euo pipefail

dir=$(cd "${1:-build/test}" && pwd)
cpu=${2:-$(( $(nproc) - 1 ))}
command -v perf >/dev/null || { echo "test-start-costs: needs perf (linux-perf)" >&2; exit 1; }
export ASAN_OPTIONS=handle_sigill=1   # as ctest runs them
cd "${TMPDIR:-/tmp}"

find "$dir/src" "$dir/app" -name '*_test' -type f -perm -u+x 2>/dev/null | sort | while read -r program; do
  tests=$("$program" --gtest_list_tests 2>/dev/null | grep -c '^  ' || true)
  for _ in 1 2 3 4 5; do
    perf stat -x, -e task-clock taskset -c "$cpu" "$program" --gtest_filter=-* 2>&1 >/dev/null |
      awk -F, '/task-clock/ { print $1 }'
  done | sort -n | sed -n 3p | awk -v n="$tests" -v p="${program#"$dir"/}" '{ printf "%8.1f ms x %5d  %s\n", $1, n, p }'
done | awk '{ print; cpu += $1 * $4; n += $4 }
  END { printf "%d tests, start %.0f CPU-s, %.1f ms a test\n", n, cpu / 1000, cpu / n }'
