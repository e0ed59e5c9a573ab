#!/usr/bin/env bash
# The calculator's command line, which restdesk's runner gives it: refused ports, the
# version, then a run with users, probes, metrics, /docs and an access log that SIGHUP
# reopens, stopped with SIGTERM.
#   command_line.sh PATH/TO/calculator
set -euo pipefail
program=$1
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for port in 65536 -1 8o '' 99999999999; do
  code=0
  "$program" --port "$port" >"$work/out" 2>"$work/err" || code=$?
  if [ "$code" != 2 ] || ! grep -q "is not a port number" "$work/err" ||
    ! grep -qx "Try 'calculator --help'." "$work/err"; then
    fail "--port '$port' gave $code: $(cat "$work/err")"
  fi
done
[ "$("$program" --version)" = "calculator 1.0.0" ] || fail "--version: $("$program" --version)"
grep -q '^Usage: calculator \[--config FILE\] \[--port PORT\]' <<<"$("$program" --help)" ||
  fail "--help has no synopsis"

# A user of the users file, whose hash the program makes itself.
hash=$(printf 'secret\n' | "$program" --hash-password)
printf 'ann:%s:user\n' "$hash" >"$work/users"
chmod 600 "$work/users"
"$program" --port 0 --users "$work/users" --health --metrics --access-log "$work/access" \
  >"$work/out" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^calculator listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "FAIL: the calculator did not start"; cat "$work/out"; exit 1; }
base=http://127.0.0.1:$port

# status NAME EXPECTED CURL-ARGS...
status() {
  local name=$1 expected=$2 got
  shift 2
  got=$(curl -s -o "$work/body" -w '%{http_code}' "$@")
  [ "$got" = "$expected" ] || fail "$name answered $got, expected $expected"
}
status "a call without credentials" 401 "$base/ds/rest/TCalculator/Add/1/2"
status "a call with a wrong password" 403 -u ann:wrong "$base/ds/rest/TCalculator/Add/1/2"
status "a call as ann" 200 -u ann:secret "$base/ds/rest/TCalculator/Add/1/2"
[ "$(cat "$work/body")" = '{"result":[3]}' ] || fail "Add as ann gave $(cat "$work/body")"
status "/healthz" 200 "$base/healthz"
status "/readyz" 200 "$base/readyz"
status "/metrics" 200 "$base/metrics"
grep -q '^restdesk_sessions 1$' "$work/body" || fail "/metrics does not count ann's session"
status "/docs" 200 "$base/docs"
grep -q 'openapi.json' "$work/body" || fail "/docs does not load the description"
status "the documentation page's script" 200 "$base/docs/swagger-ui-bundle.js"

# Log rotation: SIGHUP reopens the access log by name.
mv "$work/access" "$work/access.1"
kill -HUP "$server"
for _ in $(seq 50); do
  [ -e "$work/access" ] && break
  sleep 0.1
done
status "a call after the rotation" 200 -u ann:secret "$base/ds/rest/TCalculator/Add/2/2"
grep -q '"GET /ds/rest/TCalculator/Add/1/2 HTTP/1.1" 401' "$work/access.1" ||
  fail "the old access log lacks the refused call"
for _ in $(seq 50); do
  grep -q '^127.0.0.1 - ann .*"GET /ds/rest/TCalculator/Add/2/2 HTTP/1.1" 200' \
    "$work/access" 2>/dev/null && break
  sleep 0.1
done
grep -q 'Add/2/2' "$work/access" 2>/dev/null || fail "the reopened access log lacks the call"

kill -TERM "$server"
code=0
wait "$server" || code=$?
server=
[ "$code" = 0 ] || fail "the calculator exited with $code after SIGTERM"
[ "$failures" = 0 ] && echo "the calculator's command line works" || exit 1
