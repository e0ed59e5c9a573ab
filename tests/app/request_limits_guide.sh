#!/usr/bin/env bash
# The bounds on one request and the rate of new sessions, as the guide shows them: a batch
# over its commands or its reply is answered 413, a session's cache past its bound answers
# an error entry, and an address opening sessions too fast gets 429 while a call that
# names its session goes on.
# Usage: request_limits_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" request_limits_guide "$1"

# [request-limits]
restdesk --headless --bind 127.0.0.1 --port "$port" --max-batch-commands 3 \
  --max-reply 32K --max-cache 24K --session-rate 1 >"$work/out" &
# [/request-limits]
pid=$!
await_listening "$work/out"

url=http://127.0.0.1:$port
table='{"execute":{"DSAdmin.GetServerMethodParameters":[]}}'
post() { curl -sS -o "$work/body" -w '%{http_code}' -X POST "$@"; }

[ "$(post -d "[$table,$table,$table,$table]" "$url/ds/json")" = 413 ] || fail "four commands ran"
grep -qF '{"error":"The batch holds more than 3 commands' "$work/body" || fail "$(cat "$work/body")"
[ "$(post -d "[$table,$table,$table]" "$url/ds/json")" = 413 ] || fail "a reply past 32 KiB was sent"
grep -qF '{"error":"The reply exceeds 32768 bytes' "$work/body" || fail "$(cat "$work/body")"

# Cached tables of a new session: the reply names it, and its cache stops at 24 KiB.
sid=$(curl -sS -D - -o "$work/body" -X POST -H 'Accept: application/rest' -d "[$table]" \
  "$url/ds/json" | sed -n 's/^Pragma: dssession=\([0-9.]*\),.*/\1/p')
[ -n "$sid" ] || fail "the cached batch did not name its session"
[ "$(cat "$work/body")" = '[{"result":["0\/0\/0"]}]' ] || fail "cached: $(cat "$work/body")"
[ "$(post -H 'Accept: application/rest' -d "[$table,$table]" "$url/ds/json?sid=$sid")" = 500 ] ||
  fail "the cache grew past its bound"
grep -qF "The session's result cache is full (24576 bytes)" "$work/body" || fail "$(cat "$work/body")"

# Ten new sessions at once are the burst; the next one waits.
for _ in $(seq 8); do curl -sS -o /dev/null "$url/ds/rest/TServerMethods1/EchoString/x"; done
status=$(curl -sS -D "$work/head" -o "$work/body" -w '%{http_code}' "$url/ds/rest/TServerMethods1/EchoString/x")
[ "$status" = 429 ] || fail "the eleventh new session answered $status"
grep -qi '^Retry-After: 1' "$work/head" || fail "no Retry-After: $(cat "$work/head")"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Pragma: dssession=$sid" \
  "$url/ds/rest/TServerMethods1/EchoString/x")
[ "$status" = 200 ] || fail "a call naming its session answered $status"

kill -TERM "$pid"
wait "$pid"
