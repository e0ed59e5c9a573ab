#!/usr/bin/env bash
# The notes service over the wire: starts it on a free port with a fresh database, makes a
# client's calls with curl and stops it with SIGTERM.
#   wire.sh PATH/TO/notes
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
NOTES_DATABASE="$work/notes.sqlite3" "$program" --port 0 --access-log off >"$work/out" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^notes listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.1
done
# [/start]
[ -n "${port:-}" ] || { echo "FAIL: notes did not start"; cat "$work/out"; exit 1; }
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
expect "add" 200 '{"result":[1]}' -X POST "$base/ds/rest/TNotes/Note/Caf%C3%A9%20au%20lait"
expect "add in a body" 200 '{"result":[2]}' -X POST -H 'Content-Type: application/json' \
  -d '{"_parameters":["Tea \"sencha\", ☕"]}' "$base/ds/rest/TNotes/%22updateNote%22"
expect "get" 200 '{"result":["Caf\u00E9 au lait"]}' "$base/ds/rest/TNotes/Note/1"
expect "search" 200 '{"result":[[{"id":1,"text":"Caf\u00E9 au lait"}]]}' \
  "$base/ds/rest/TNotes/Search/caf%C3%A9"
expect "a missing note" 404 '{"error":"Note 9 does not exist"}' "$base/ds/rest/TNotes/Note/9"
expect "an empty note" 400 '{"error":"A note needs some text"}' -X POST \
  -H 'Content-Type: application/json' -d '{"_parameters":[""]}' \
  "$base/ds/rest/TNotes/%22updateNote%22"
expect "a query that is none" 400 '{"error":"Search: unterminated string"}' \
  "$base/ds/rest/TNotes/Search/%22x"
# [/calls]

# [download]
curl -s -D "$work/head" -o "$work/notes.csv" "$base/ds/rest/TNotes/Export"
# [/download]
printf 'id,text\r\n1,"Café au lait"\r\n2,"Tea ""sencha"", ☕"\r\n' >"$work/expected.csv"
if ! cmp -s "$work/notes.csv" "$work/expected.csv" ||
  ! grep -qi '^Content-Type: text/csv; charset=utf-8' "$work/head" ||
  ! grep -qi '^Content-Disposition: attachment; filename="notes.csv"' "$work/head"; then
  echo "FAIL: the download was"
  cat "$work/head" "$work/notes.csv"
  failures=$((failures + 1))
fi

expect "delete" 200 '{"result":[true]}' -X DELETE "$base/ds/rest/TNotes/Note/1"
expect "delete again" 404 '{"error":"Note 1 does not exist"}' -X DELETE \
  "$base/ds/rest/TNotes/Note/1"
expect "search after the delete" 200 '{"result":[[]]}' "$base/ds/rest/TNotes/Search/caf%C3%A9"

status=$(curl -s -o "$work/page" -w '%{http_code}' "$base/notes")
[ "$status" = 200 ] && grep -q 'src="/js/notes.js"' "$work/page" ||
  { echo "FAIL: /notes answered $status"; failures=$((failures + 1)); }
status=$(curl -s -o "$work/module" -w '%{http_code}' "$base/js/serverfunctions.module.js")
[ "$status" = 200 ] && grep -q '^export class TNotes' "$work/module" ||
  { echo "FAIL: the module client answered $status without TNotes"; failures=$((failures + 1)); }
status=$(curl -s -o "$work/openapi" -w '%{http_code}' "$base/openapi.json")
[ "$status" = 200 ] && grep -q '"404"' "$work/openapi" && grep -q '"title": *"notes"' "$work/openapi" ||
  { echo "FAIL: /openapi.json answered $status"; failures=$((failures + 1)); }

kill -TERM "$server"
code=0
wait "$server" || code=$?
server=
[ "$code" = 0 ] || { echo "FAIL: notes exited with $code after SIGTERM"; failures=$((failures + 1)); }

# The notes outlive the process: a new one finds note 2.
NOTES_DATABASE="$work/notes.sqlite3" "$program" --port 0 --access-log off >"$work/out" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^notes listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.1
done
expect "a note after a restart" 200 '{"result":["Tea \"sencha\", \u2615"]}' \
  "http://127.0.0.1:$port/ds/rest/TNotes/Note/2"

[ "$failures" = 0 ] && echo "notes answered every call" || exit 1
