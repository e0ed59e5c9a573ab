#!/usr/bin/env bash
# The configuration file as the guide shows it: keys the server takes, the command line
# over them, and a mistake named by file, line and key with exit status 2.
# Usage: config_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" config_guide "$1"

conf=$work/restdesk.conf
# [conf]
cat >"$conf" <<END
# restdesk --headless reads this file; an option on its command line wins.
port = $port
bind = ["127.0.0.1"]
access-log = "off"
max-body = "1K"
read-timeout = 60
END
# [/conf]

restdesk --headless --config "$conf" >"$work/out" 2>"$work/err" &
pid=$!
await_listening "$work/out"
# The file's limit holds: a body over 1 KiB is refused unread.
status=$(head -c 2000 /dev/zero | curl -sS -o /dev/null -w '%{http_code}' --data-binary @- \
  "http://127.0.0.1:$port/ds/rest/TServerMethods1/EchoString/x")
[ "$status" = 413 ] || fail "max-body from the file: $status"
kill -TERM "$pid"
wait "$pid" || fail "stop: $?"
pid=

# The command line overrides a key.
other=$(free_port)
restdesk --headless --config "$conf" --port "$other" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q "restdesk listening on port $other" "$work/out" && break
  sleep 0.1
done
grep -q "restdesk listening on port $other" "$work/out" || fail "override: $(cat "$work/out" "$work/err")"
kill -TERM "$pid"
wait "$pid" || fail "stop: $?"
pid=

echo 'max-sesions = 10' >>"$conf"
set +e
restdesk --headless --config "$conf" >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" = 2 ] || fail "a wrong key: exit status $status"
[ "$(head -1 "$work/err")" = "restdesk: $conf:7: unknown key max-sesions" ] ||
  fail "a wrong key: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "a wrong key started: $(cat "$work/out")"
echo "config_guide: ok"
