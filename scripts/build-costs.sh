#!/usr/bin/env bash
# Where a build's time went, from ninja's log: the seconds each step took, summed for
# the packages' units, the test programs' units, the links and the rest, then by
# folder under src/, then the slowest steps. Build with CCACHE_DISABLE=1 first, or
# cache hits count as steps that cost nothing.
#
#   scripts/build-costs.sh [build folder] [how many slowest]   (default build/test, 20)
set -euo pipefail

dir=${1:-build/test}
top=${2:-20}
log="$dir/.ninja_log"
[[ -r $log ]] || { echo "build-costs: no $log" >&2; exit 1; }

# A step rebuilt later appears again: only its last line counts.
awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (k in t) printf "%.1f\t%s\n", t[k], k }' "$log" \
  | sort -rn >"$dir/.build-costs"

awk -F'\t' '
  {
    kind = "other"
    if ($2 ~ /\.o$/ && $2 ~ /\/CMakeFiles\/kestrune_/) kind = "package units"
    else if ($2 ~ /\.o$/ && $2 ~ /_test\.dir\//) kind = "test units"
    else if ($2 ~ /\.so$/ || $2 ~ /_test$/ || $2 ~ /\/kestrune$/) kind = "links"
    s[kind] += $1; n[kind]++; all += $1
    if (match($2, /^src\/[^\/]+/)) { f = substr($2, 1, RLENGTH); p[f] += $1 }
  }
  END {
    printf "%-16s %9.0f s  (%d steps)\n", "all", all, NR
    for (k in s) printf "%-16s %9.0f s  (%d steps)\n", k, s[k], n[k]
    print ""
    for (f in p) printf "%9.0f s  %s\n", p[f], f | "sort -rn | head -15"
  }' "$dir/.build-costs"
echo
echo "slowest $top steps:"
head -n "$top" "$dir/.build-costs" | awk -F'\t' '{ printf "%9.1f s  %s\n", $1, $2 }'
rm -f "$dir/.build-costs"
