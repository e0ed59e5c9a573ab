#!/usr/bin/env bash
# session_memory.sh - restdesk's resident memory while wrk floods it with REST calls
# that name no session (each leaves a live session), sampled every INTERVAL seconds.
#
# Usage: bench/session_memory.sh [restdesk options, e.g. --max-sessions 200000]
# Environment: BIN=build/bin/restdesk  DURATION=600  INTERVAL=30  CONNECTIONS=8
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$ROOT/build/bin/restdesk}
DURATION=${DURATION:-600}
INTERVAL=${INTERVAL:-30}
CONNECTIONS=${CONNECTIONS:-8}

work=$(mktemp -d)
pid=
wrkpid=
cleanup() {
  [ -n "$wrkpid" ] && kill "$wrkpid" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 "$ROOT/tests/support/free_port.py")
"$BIN" --headless --bind 127.0.0.1 --port "$port" --access-log off "$@" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on port" "$work/out" 2>/dev/null && break
  sleep 0.1
done
rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

echo "restdesk $* : wrk -c $CONNECTIONS for $DURATION s, REST calls without a session"
printf "%8s %10s\n" seconds rss_mib
printf "%8d %10s\n" 0 "$(rss)"
wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" -H "Connection: close" \
  "http://127.0.0.1:$port/ds/rest/TServerMethods1/ReverseString/abc" >"$work/wrk" 2>&1 &
wrkpid=$!
start=$SECONDS
while kill -0 "$wrkpid" 2>/dev/null; do
  sleep "$INTERVAL"
  kill -0 "$wrkpid" 2>/dev/null || break
  printf "%8d %10s\n" $((SECONDS - start)) "$(rss)"
done
wait "$wrkpid"
wrkpid=
printf "%8d %10s\n" $((SECONDS - start)) "$(rss)"
grep -E "Requests/sec|requests in|Non-2xx|Socket errors" "$work/wrk"
