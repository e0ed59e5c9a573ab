#!/usr/bin/env bash
# --max-connections on the wire: connections beyond the limit are answered 503 at once,
# and the program serves again once open connections close.
# Usage: max_connections.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" max_connections "$1"
status_of_get() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/" || true; }
# Asks until the answer has the status, for up to 10 s.
await_status() {
  for _ in $(seq 100); do
    [ "$(status_of_get)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "no $1 answer; last: $(status_of_get); error log: $(cat "$work/err")"
}

# [max-connections]
restdesk --headless --port "$port" --max-connections 2 >"$work/out" 2>"$work/err" &
# [/max-connections]
pid=$!
await_listening "$work/err"
await_status 200

# Two clients that connect and send nothing hold both places.
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port"
await_status 503
grep -q "the limit of 2 open connections is reached" "$work/err" || fail "error log: $(cat "$work/err")"
exec 3>&- 4>&-
await_status 200

kill -TERM "$pid"
wait "$pid"
pid=
echo "max_connections: ok"
