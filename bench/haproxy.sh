#!/usr/bin/env bash
# haproxy.sh - throughput of restdesk alone and through HAProxy with 1 and 2 instances
# (deploy/haproxy/run-local.sh), under wrk on loopback.
#
# Prints: setup  path  conc  req/s  p50  p99  errors
# Setups: direct (connections closing), direct-ka (--keep-alive), haproxy+1, haproxy+2.
# HAProxy runs the deployed configuration without its per-address limits: wrk is one
# client address, which they would refuse.
# Paths: rest  GET /ds/rest/TServerMethods1/ReverseString/abc without a session (spread
#              round robin; every call opens a session on the instance it reaches)
#        css   GET /css/site.css
# Environment: BIN=build/bin/restdesk  DURATION=10  CONCURRENCY="8 32"  PORT=18400
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$ROOT/build/bin/restdesk}
DURATION=${DURATION:-10}
CONCURRENCY=${CONCURRENCY:-"8 32"}
PORT=${PORT:-18400}
declare -A PATHS=([rest]=/ds/rest/TServerMethods1/ReverseString/abc [css]=/css/site.css)

for t in wrk curl haproxy; do
  command -v "$t" >/dev/null || { echo "missing: $t (RESTDESK_WITH_BENCH=1 scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no $BIN: build first" >&2; exit 1; }

RUNNER=
stop() { [ -z "$RUNNER" ] || { kill -TERM "$RUNNER" 2>/dev/null; wait "$RUNNER" 2>/dev/null; RUNNER=; }; }
trap 'stop; rm -rf "${LOG_DIR:-}"' EXIT

wait_port() {
  for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$1/css/site.css" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

measure() { # setup port
  local setup=$1 port=$2 path conc out
  for path in rest css; do
    for conc in $CONCURRENCY; do
      out=$(wrk -t2 -c"$conc" -d"${DURATION}s" --latency "http://127.0.0.1:$port${PATHS[$path]}")
      awk -v s="$setup" -v p="$path" -v c="$conc" '
        /Requests\/sec/ {rps=$2} / 50% / {p50=$2} / 99% / {p99=$2}
        /Non-2xx|Socket errors/ {err=err $0}
        END {printf "%-12s %-5s %4s %10s %9s %9s  %s\n", s, p, c, rps, p50, p99, (err ? err : "0")}' <<<"$out"
    done
  done
}

printf "%-12s %-5s %4s %10s %9s %9s  %s\n" setup path conc req/s p50 p99 errors
# Alone, logging to a file as run-local.sh's instances do.
LOG_DIR=$(mktemp -d)
log_option=()
"$BIN" --help | grep -q -- --access-log && log_option=(--access-log "$LOG_DIR/access.log")
"$BIN" --headless --port "$PORT" "${log_option[@]}" >/dev/null 2>&1 &
RUNNER=$!
wait_port "$PORT" && measure direct "$PORT"
stop
"$BIN" --headless --port "$PORT" --keep-alive "${log_option[@]}" >/dev/null 2>&1 &
RUNNER=$!
wait_port "$PORT" && measure direct-ka "$PORT"
stop
DEPLOY=$LOG_DIR/haproxy
mkdir -p "$DEPLOY"
cp "$ROOT/deploy/haproxy/run-local.sh" "$DEPLOY/"
grep -v -E 'track-sc0|sc_conn_cur|sc_http_req_rate' "$ROOT/deploy/haproxy/haproxy.cfg" >"$DEPLOY/haproxy.cfg"
for n in 1 2; do
  RESTDESK=$BIN "$DEPLOY/run-local.sh" "$n" "$PORT" >/dev/null 2>&1 &
  RUNNER=$!
  wait_port "$PORT" && measure "haproxy+$n" "$PORT"
  stop
done
