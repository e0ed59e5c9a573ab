#!/usr/bin/env bash
# The session limit as the guide shows it: with room for two sessions, a third client
# ends the session idle the longest, whose next call is refused as expired.
# Usage: session_limit_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" session_limit_guide "$1"


# [max-sessions]
restdesk --headless --bind 127.0.0.1 --port "$port" --max-sessions 2 >"$work/out" &
# [/max-sessions]
pid=$!
await_listening "$work/out"

call=http://127.0.0.1:$port/ds/rest/TServerMethods1/ReverseString/abc
session() { curl -sS -D - -o /dev/null "$@" "$call" | sed -n 's/^Pragma: dssession=\([0-9.]*\),.*/\1/p'; }
first=$(session)
second=$(session)
[ -n "$first" ] && [ -n "$second" ] || fail "no session identifier"
[ "$(session -H "Pragma: dssession=$second")" = "$second" ] || fail "second session refused"
session >/dev/null # a third: the first, idle the longest, makes room

status=$(curl -sS -o "$work/body" -w '%{http_code}' -H "Pragma: dssession=$first" "$call")
[ "$status" = 403 ] || fail "first session answered $status"
grep -q '"SessionExpired"' "$work/body" || fail "not the session-expired answer: $(cat "$work/body")"
[ "$(session -H "Pragma: dssession=$second")" = "$second" ] || fail "second session ended"

kill -TERM "$pid"
wait "$pid"
pid=
echo "session_limit_guide: ok"
