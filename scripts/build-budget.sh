#!/usr/bin/env bash
# Measures what `make test` costs a new machine: a fresh clone of this checkout's HEAD,
# the compiler cache off, on two cores. Prints the wall time of the build and of the
# tests, and the disk the build folders take.
#
#   scripts/build-budget.sh [cores]        (default "0,1", as given to taskset -c)
#
# The clone goes to a temporary folder that is removed at the end; its log stays.
set -euo pipefail

cores=${1:-0,1}
jobs=$(awk -F, '{print NF}' <<<"$cores")
[[ $cores == *-* ]] && jobs=$(( ${cores#*-} - ${cores%-*} + 1 ))
src=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-budget.XXXXXX")
log="$work.log"
trap 'rm -rf "$work"' EXIT

git clone -q "$src" "$work/src"
cd "$work/src"
export CCACHE_DISABLE=1

run() {  # label, command...: runs it on the chosen cores and prints its wall and CPU time
  local label=$1 start end rc times
  shift
  start=$(date +%s)
  times=$(mktemp)
  # The CPU seconds hardly depend on what else the machine runs, unlike the wall time.
  { TIMEFORMAT='%U %S'; time { taskset -c "$cores" "$@" >>"$log" 2>&1; echo $? >"$times.rc"; }; } 2>"$times"
  rc=$(cat "$times.rc")
  if (( rc != 0 )); then
    echo "$label failed after $(( $(date +%s) - start )) s; see $log" >&2
    # The disk figure still says what the folders took up to the failure.
    [[ -d build ]] && printf '%-22s %s\n' "disk, build folders" "$(du -sh build | cut -f1)" >&2
    exit 1
  fi
  end=$(date +%s)
  printf '%-22s %5d s  (CPU %d s)\n' "$label" $(( end - start )) "$(awk '{printf "%d", $1 + $2}' "$times")"
  rm -f "$times" "$times.rc"
}

echo "clone of $(git rev-parse --short HEAD) in $work/src, cores $cores, -j $jobs; log $log"
run "dependencies" make deps
run "configure" make build/test/CMakeCache.txt build/tsan/CMakeCache.txt
run "build (sanitizers)" cmake --build build/test -j "$jobs"
# The suite, and beside it the ThreadSanitizer build and its stress tests: as `make test` runs them.
run "tests + tsan" bash scripts/run-tests.sh "$jobs"
grep -h -e "^Total Test time" -e "^-- the ThreadSanitizer build and" -e "^-- the stress tests took" "$log" | sed 's/^/  /'
printf '%-22s %s\n' "disk, build folders" "$(du -sh build | cut -f1)"
