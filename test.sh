#!/usr/bin/env bash
# Builds restdesk and runs every test through ctest. Exits non-zero on any failure.
#   ./test.sh [ctest args]       plain build in build/
#   ./test.sh --asan [args]      AddressSanitizer with UndefinedBehaviorSanitizer, build-asan/
#   ./test.sh --tsan [args]      ThreadSanitizer on the concurrency and wire tests, build-tsan/
#   ./test.sh --fuzz SECONDS     builds the libFuzzer targets (clang) in build-fuzz/ and runs
#                                each for SECONDS
set -euo pipefail
cd "$(dirname "$0")"

mode=plain
case "${1:-}" in
--asan | --tsan) mode=${1#--}; shift ;;
--fuzz)
  mode=fuzz
  seconds=${2:?"--fuzz needs a number of seconds"}
  shift 2
  ;;
esac

jobs=$(nproc)
targets=()
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

if [ "$mode" = fuzz ]; then
  RESTDESK_WITH_FUZZ=1 ./scripts/install-deps.sh
  BUILD_DIR=${BUILD_DIR:-build-fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRESTDESK_FUZZ=ON -DRESTDESK_BUILD_APP=OFF -DRESTDESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"$jobs"
  exec ./tests/fuzz/run.sh "$BUILD_DIR" "$seconds" "$@"
fi

./scripts/install-deps.sh

case "$mode" in
plain)
  BUILD_DIR=${BUILD_DIR:-build}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ;;
asan)
  BUILD_DIR=${BUILD_DIR:-build-asan}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRESTDESK_SANITIZE=address -DRESTDESK_BUILD_APP=OFF -DRESTDESK_BUILD_BENCH=OFF >/dev/null
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ;;
tsan)
  BUILD_DIR=${BUILD_DIR:-build-tsan}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRESTDESK_SANITIZE=thread -DRESTDESK_BUILD_APP=OFF -DRESTDESK_BUILD_BENCH=OFF >/dev/null
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  # Threads meet in the server, the module pool, sessions, the scheduler, channels and
  # parked answers; only the programs holding those tests are built.
  if [ $# -eq 0 ]; then
    targets=(--target hosting_tests web_tests server_tests reliability_tests)
    set -- -R 'HTTPWebBridge|WebWire|RestCalls|WebRequestHandler|ServeConnection|Session|Scheduler|Concurrency|HostileClients|Faults|Exhaustion|ServerLog|ClientCrowd|ParkedAnswer|TChannel|TlsTransport|Metrics|Probes|ServiceState'
  fi
  ;;
esac
cmake --build "$BUILD_DIR" -j"$jobs" "${targets[@]}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs" "$@"
