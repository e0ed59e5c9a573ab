#!/usr/bin/env bash
# --max-connections-per-client and --min-rate on the wire: one address's silent
# connections take only its own places, another address is served beside them, and once
# the grace has passed the silent ones are closed and their address is served again.
# Usage: crowd_limits.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" crowd_limits "$1"
# Status of a GET sent from the given loopback address.
status_from() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 --interface "$1" "http://127.0.0.1:$port/" || true
}
await_status_from() {
  for _ in $(seq 150); do
    [ "$(status_from "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "no $2 answer from $1; last: $(status_from "$1"); error log: $(cat "$work/err")"
}

# [crowd-limits]
restdesk --headless --port "$port" --max-connections-per-client 2 --min-rate 500 \
  >"$work/out" 2>"$work/err" &
# [/crowd-limits]
pid=$!
await_listening "$work/err"
await_status_from 127.0.0.1 200

# Two connections from 127.0.0.1 that send nothing hold its two places...
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port"
await_status_from 127.0.0.1 503
grep -q "a client has 2 open connections, its limit" "$work/err" || fail "error log: $(cat "$work/err")"
# ...and none of another address's.
[ "$(status_from 127.0.0.2)" = 200 ] || fail "127.0.0.2 not served beside the crowd"
# 10 s after they opened, having sent nothing, they are below the rate and closed.
await_status_from 127.0.0.1 200
exec 3>&- 4>&-

kill -TERM "$pid"
wait "$pid"
pid=
echo "crowd_limits: ok"
