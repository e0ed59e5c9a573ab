#!/usr/bin/env bash
# Instructions and allocations of one request on a kept connection, per path, counted by
# callgrind (repeatable on a loaded machine, unlike times).
#   bench/request_cost.sh [BUILD_DIR] [COUNT]
set -euo pipefail
build=${1:-build}
count=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for path in rest rest-s css home; do
  allocs=$(valgrind --tool=callgrind --callgrind-out-file="$out/$path.cg" \
    --toggle-collect='*MeasuredRequests*' "$build/bin/bench_request_cost" "$path" "$count" 2>/dev/null)
  total=$(callgrind_annotate "$out/$path.cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  printf '%-7s %8d instructions  %s\n' "$path" $((total / count)) "${allocs#*: }"
done
