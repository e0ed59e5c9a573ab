#!/usr/bin/env bash
# Under systemd (JOURNAL_STREAM naming standard error) every error line carries the
# journal's error priority "<3>", so that journalctl -p err finds it; access lines do not,
# and without a matching JOURNAL_STREAM nothing changes.
# Usage: journal_priority.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" journal_priority "$1"

err=$work/err
: >"$err"
stream=$(stat -c '%d:%i' "$err")

# A wrong command line.
JOURNAL_STREAM=$stream restdesk --headless --port 70000 2>>"$err" && fail "exit 0"
[ "$(sed -n 1p "$err")" = "<3>restdesk: option --port: '70000' is not a port number (0 to 65535, in decimal)" ] ||
  fail "usage: $(cat "$err")"
[ "$(sed -n 2p "$err")" = "<3>Try 'restdesk --help'." ] || fail "usage: $(cat "$err")"

# A 500 answer's error line, while the access line on standard output has none.
: >"$err"
JOURNAL_STREAM=$stream restdesk --headless --bind 127.0.0.1 --port "$port" >"$work/out" 2>>"$err" &
pid=$!
await_listening "$work/out"
curl -sS -o /dev/null "http://127.0.0.1:$port/ds/rest/TServerMethods1/EchoString/x?ss.o=a"
kill -TERM "$pid"
wait "$pid"
pid=
grep -q '^<3>\[.*\] "GET /ds/rest/TServerMethods1/EchoString/x?ss.o=a HTTP/1.1" ' "$err" ||
  fail "error line: $(cat "$err")"
grep -q '^127.0.0.1 - - \[.*"GET /ds/rest/TServerMethods1/EchoString/x?ss.o=a HTTP/1.1" 500' \
  "$work/out" || fail "access line: $(cat "$work/out")"

# A failed start: every line of it.
: >"$err"
# On a port of its own: the one above may still have closed connections waiting.
port=$(free_port)
python3 -c 'import socket,time,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(30)' "$port" &
holder=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
status=0
JOURNAL_STREAM=$stream timeout 10 restdesk --headless --bind 127.0.0.1 --port "$port" >/dev/null 2>>"$err" ||
  status=$?
kill "$holder"
[ "$status" = 1 ] || fail "failed start: exit status $status"
[ "$(grep -vc '^<3>' "$err")" = 0 ] && [ "$(wc -l <"$err")" -ge 2 ] || fail "failed start: $(cat "$err")"

# Standard error elsewhere than the journal's stream: plain lines.
: >"$err"
JOURNAL_STREAM=1:1 restdesk --headless --bogus 2>>"$err" || true
[ "$(sed -n 1p "$err")" = "restdesk: unknown argument '--bogus'" ] || fail "plain: $(cat "$err")"
echo "journal_priority: ok"
