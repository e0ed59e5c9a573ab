#!/usr/bin/env bash
# The service commands the guide shows, run as shown: start on loopback with an access
# log file, rotate the log, stop gracefully.
# Usage: service_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" service_guide "$1"

log=$work/access.log

# [start]
restdesk --headless --bind 127.0.0.1 --port "$port" --access-log "$log" >"$work/out" &
pid=$!
# [/start]
await_listening "$work/out"

curl -sS -o /dev/null "http://127.0.0.1:$port/"
# [rotate]
mv "$log" "$log.1"
kill -HUP "$pid"
# [/rotate]
for _ in $(seq 100); do
  [ -e "$log" ] && break
  sleep 0.1
done
curl -sS -o /dev/null "http://127.0.0.1:$port/css/site.css"

# [stop]
kill -TERM "$pid"
wait "$pid" # 0 once the requests in flight have finished
# [/stop]
status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status"
grep -q '"GET / HTTP/1.1" 200' "$log.1" || fail "rotated log: $(cat "$log.1")"
grep -q '"GET /css/site.css HTTP/1.1" 200' "$log" || fail "new log: $(cat "$log")"
[ "$(wc -l <"$log.1")" = 1 ] && [ "$(wc -l <"$log")" = 1 ] || fail "one line per request"

# Keep-alive: curl asks for two URLs on one connection.
# [keep-alive]
restdesk --headless --port "$port" --keep-alive --keep-alive-timeout 5 >"$work/out2" &
# [/keep-alive]
pid=$!
for _ in $(seq 100); do
  grep -q "restdesk listening on port $port" "$work/out2" 2>/dev/null && break
  sleep 0.1
done
curl -sS -v -o /dev/null -o /dev/null "http://127.0.0.1:$port/" "http://127.0.0.1:$port/css/site.css" \
  2>"$work/curl" || fail "curl: $(cat "$work/curl")"
grep -q 'Re-using existing connection' "$work/curl" || fail "not reused: $(cat "$work/curl")"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after keep-alive"
pid=
echo "service_guide: ok"
