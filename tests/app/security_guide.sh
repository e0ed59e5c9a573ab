#!/usr/bin/env bash
# "Securing a server" as the guide shows it: a users file made with --hash-password, calls
# refused without credentials, with a wrong password and once the user is removed and the
# file reread on SIGHUP; a users file others may read refused; the administrative classes
# hidden; the test page through a trusted proxy offered only to a client that is local.
# Usage: security_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" security_guide "$1"
cd "$work"

# [users-file]
umask 077
printf 'ann:%s:staff\n' "$(printf 'correct horse' | restdesk --hash-password)" >users
restdesk --headless --bind 127.0.0.1 --port "$port" --users users --hide-admin \
  --trusted-proxy 127.0.0.1 >out &
# [/users-file]
pid=$!
await_listening "$work/out"

base=http://127.0.0.1:$port
status() { curl -sS -o "$work/body" -w '%{http_code}' "$@"; }

# [calls]
curl -sS -i "$base/ds/rest/TServerMethods1/EchoString/hi"                # 401, Basic realm="REST"
curl -sS -u 'ann:wrong' "$base/ds/rest/TServerMethods1/EchoString/hi"    # 403
curl -sS -u 'ann:correct horse' "$base/ds/rest/TServerMethods1/EchoString/hi"
# [/calls]
[ "$(status "$base/ds/rest/TServerMethods1/EchoString/hi")" = 401 ] || fail "no credentials: not 401"
curl -sS -D "$work/head" -o /dev/null "$base/ds/rest/TServerMethods1/EchoString/hi"
grep -qi '^WWW-Authenticate: Basic realm="REST"' "$work/head" || fail "no Basic challenge"
[ "$(status -u ann:wrong "$base/ds/rest/TServerMethods1/EchoString/hi")" = 403 ] ||
  fail "wrong password: not 403"
[ "$(status -u 'ann:correct horse' "$base/ds/rest/TServerMethods1/EchoString/hi")" = 200 ] ||
  fail "ann refused: $(cat "$work/body")"
[ "$(cat "$work/body")" = '{"result":["hi"]}' ] || fail "answer $(cat "$work/body")"
[ "$(status -u 'ann:correct horse' "$base/ds/rest/DSAdmin/GetPlatformName")" = 500 ] ||
  fail "DSAdmin still callable"
grep -q GetPlatformName <<<"$(curl -sS "$base/openapi.json")" && fail "DSAdmin still described"
for client in serverfunctions.js serverfunctions.module.js; do
  curl -sS "$base/js/$client" >"$work/client"
  grep -q EchoString "$work/client" || fail "$client without the server's methods"
  grep -q GetPlatformName "$work/client" && fail "DSAdmin still in $client"
done

# The proxy on this machine names a remote client: no test page; a local one: offered.
[ "$(status -H 'X-Forwarded-For: 203.0.113.7' "$base/ServerFunctionInvoker")" = 302 ] ||
  fail "test page offered to a forwarded remote client"
[ "$(status -H 'X-Forwarded-For: 127.0.0.1' "$base/ServerFunctionInvoker")" = 200 ] ||
  fail "test page refused to a local client"

# A user removed from the file can no longer open sessions once the file is reread.
# [reload]
: >users
kill -HUP "$pid"
# [/reload]
for _ in $(seq 50); do
  [ "$(status -u 'ann:correct horse' "$base/ds/rest/TServerMethods1/EchoString/hi")" = 403 ] && break
  sleep 0.1
done
[ "$(cat "$work/body")" != '{"result":["hi"]}' ] || fail "removed user still accepted"
kill -TERM "$pid"
wait "$pid"
pid=
grep -q '^203\.0\.113\.7 - - .*"GET /ServerFunctionInvoker' out ||
  fail "access log without the forwarded client"

chmod o+r users
if restdesk --headless --port 0 --users users >/dev/null 2>"$work/err"; then
  fail "a users file others may read was taken"
fi
grep -q "open to other users" "$work/err" || fail "no reason given: $(cat "$work/err")"
echo "security_guide: ok"
