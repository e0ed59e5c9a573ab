#!/usr/bin/env bash
# The service commands the guide shows, run as shown: start on loopback with an access
# log file, rotate the log, stop gracefully.
# Usage: service_guide.sh PATH/restdesk
set -euo pipefail

PATH="$(cd "$(dirname "$1")" && pwd):$PATH"
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "service_guide: $*" >&2
  exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$work/access.log

# [start]
restdesk --headless --bind 127.0.0.1 --port "$port" --access-log "$log" >"$work/out" &
pid=$!
# [/start]
for _ in $(seq 100); do
  grep -q "restdesk listening on port $port" "$work/out" 2>/dev/null && break
  sleep 0.1
done
grep -q "restdesk listening on port $port" "$work/out" || fail "no start: $(cat "$work/out")"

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
echo "service_guide: ok"
