#!/usr/bin/env bash
# The calculator over the wire: starts the program on a free loopback port, makes the
# calls a client makes with curl, and stops it with SIGTERM.
#   wire.sh PATH/TO/calculator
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

# [start]
"$program" --port 0 >"$work/out" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^calculator listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.1
done
# [/start]
[ -n "${port:-}" ] || { echo "FAIL: the calculator did not start"; cat "$work/out"; exit 1; }
base=http://127.0.0.1:$port

# expect NAME STATUS BODY CURL-ARGS...: the call answers STATUS with exactly BODY.
expect() {
  local name=$1 status=$2 body=$3
  shift 3
  local got
  got=$(curl -s -o "$work/body" -w '%{http_code}' "$@")
  if [ "$got" != "$status" ] || [ "$(cat "$work/body")" != "$body" ]; then
    echo "FAIL: $name answered $got $(cat "$work/body"), expected $status $body"
    failures=$((failures + 1))
  fi
}

# [calls]
expect "Add" 200 '{"result":[5]}' "$base/ds/rest/TCalculator/Add/2/3"
expect "Divide" 200 '{"result":[0.25]}' "$base/ds/rest/TCalculator/Divide/1/4"
expect "Greet" 200 '{"result":["Hello, Zo\u00EB!"]}' "$base/ds/rest/TCalculator/Greet/Zo%C3%AB"
expect "Stats" 200 '{"result":[{"count":4,"mean":2.5}]}' \
  -X POST -H 'Content-Type: application/json' -d '[1,2,3,4]' \
  "$base/ds/rest/TCalculator/%22Stats%22"
# [/calls]
expect "Add overflow" 500 '{"error":"Add: 2147483647 + 1 is outside the 32-bit range"}' \
  "$base/ds/rest/TCalculator/Add/2147483647/1"
expect "Divide by zero" 500 '{"error":"Divide: division by zero"}' \
  "$base/ds/rest/TCalculator/Divide/1/0"
expect "Stats with a word" 500 '{"error":"Stats: item 1 is not a number"}' \
  -X POST -H 'Content-Type: application/json' -d '[1,"x"]' "$base/ds/rest/TCalculator/%22Stats%22"

# [errors]
expect "POST without a quoted name" 500 \
  '{"error":"TCalculator.updateAdd method not found in the server method list"}' \
  -X POST "$base/ds/rest/TCalculator/Add/1/2"
expect "a word for a number" 500 '{"error":"Cannot convert JSON value \"x\" input into Integer"}' \
  "$base/ds/rest/TCalculator/Add/x/2"
expect "arguments in a body" 200 '{"result":[42]}' \
  -X POST -H 'Content-Type: application/json' -d '{"_parameters":[40,2]}' \
  "$base/ds/rest/TCalculator/%22Add%22"
# [/errors]

# [session]
# The first call opens a session; its identifier comes back in the Pragma header.
session=$(curl -s -D - -o /dev/null "$base/ds/rest/TCalculator/Add/1/1" |
  sed -n 's/^Pragma: dssession=\([^,]*\),dssessionexpires=[0-9]*\r$/\1/p')
expect "a call in the session" 200 '{"result":[3]}' \
  -H "Pragma: dssession=$session" "$base/ds/rest/TCalculator/Add/1/2"
expect "closing it" 200 '' -H "Pragma: dssession=$session" "$base/ds/rest/CloseSession/"
expect "a call in the closed session" 403 \
  '{"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"}' \
  "$base/ds/rest/TCalculator/Add/1/2?sid=$session"
# [/session]
[ -n "$session" ] || { echo "FAIL: no session identifier in the first reply"; failures=$((failures + 1)); }

# [batch]
expect "a batch" 200 '[{"result":[5]},{"result":["Hello, Zo\u00EB!"]}]' \
  -X POST -H 'Content-Type: application/json' \
  -d '[{"execute":{"TCalculator.Add":[2,3]}},{"execute":{"TCalculator.Greet":["Zoë"]}}]' \
  "$base/ds/json"
expect "the first five characters" 200 '{"result":["Hello"]}' \
  "$base/ds/rest/TCalculator/Greet/World?ss.c=5"
expect "from the eighth on" 200 '{"result":["World!"]}' \
  "$base/ds/rest/TCalculator/Greet/World?ss.o=7"
expect "the session's result cache" 200 '{"result":{}}' "$base/ds/cache"
# [/batch]

status=$(curl -s -o "$work/proxy" -w '%{http_code}' "$base/js/serverfunctions.js")
if [ "$status" != 200 ] || ! grep -q 'function TCalculator(connectionInfo)' "$work/proxy"; then
  echo "FAIL: the generated proxy answered $status without TCalculator"
  failures=$((failures + 1))
fi

# The description of the calculator's own calls, made by the library as restdesk's is.
status=$(curl -s -o "$work/openapi" -w '%{http_code}' "$base/openapi.json")
if [ "$status" != 200 ] || ! grep -q '"/TCalculator/Add/{a}/{b}"' "$work/openapi" ||
  ! grep -q '"title": *"calculator"' "$work/openapi" ||
  ! grep -q '"CalculatorStats"' "$work/openapi" || grep -q 'TServerMethods1' "$work/openapi"; then
  echo "FAIL: /openapi.json answered $status without exactly the calculator's calls"
  failures=$((failures + 1))
fi
# A proxy older than the program is written anew when asked for.
proxy_file=$(dirname "$(readlink -f "$program")")/js/serverfunctions.js
if [ -w "$proxy_file" ]; then
  touch -d '2001-01-01' "$proxy_file"
  curl -s -o /dev/null "$base/js/serverfunctions.js"
  if [ "$proxy_file" -ot "$program" ]; then
    echo "FAIL: the stale proxy was not refreshed"
    failures=$((failures + 1))
  fi
fi

# [stop]
kill -TERM "$server"
code=0
wait "$server" || code=$?
server=
# [/stop]
if [ "$code" != 0 ]; then
  echo "FAIL: the calculator exited with $code after SIGTERM"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] && echo "calculator answered every call" || exit 1
