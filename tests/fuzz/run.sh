#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a number of seconds each.
# New inputs go to BUILD_DIR/corpus/<target>; the committed seeds are read only.
# Findings are left in BUILD_DIR/artifacts/ and fail the run.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [target...]
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(RequestReader UrlCoding Mask PageProducer Json RestUrl Converters Connection Numbers)
fi

mkdir -p "$build/artifacts"
failed=0
passed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  dict=()
  case "$target" in
  RequestReader | Connection) dict=(-dict="$here/dict/http.dict") ;;
  esac
  log="$build/artifacts/$target.log"
  status=0
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "${dict[@]}" "$corpus" "$here/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} executions in ${seconds}s, nothing found"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED after ${runs:-?} executions (exit $status); see $log"
    tail -40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
