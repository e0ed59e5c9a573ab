#!/usr/bin/env bash
# access_log.sh - where the access log goes under load: none, a file, or a pipe (what
# systemd connects standard output to), each under wrk on the 2 KiB style sheet. Prints
# req/s, the requests wrk counted and the lines that reached the sink: a sink that keeps
# every line shows the two equal.
#   bench/access_log.sh        Environment: BIN=build/bin/restdesk DURATION=5 CONNECTIONS=32
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$ROOT/build/bin/restdesk}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-32}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

run() { # sink
  local sink=$1 port out=$work/out log=$work/access.log
  port=$(python3 "$ROOT/tests/support/free_port.py")
  rm -f "$log" "$work/piped"
  case $sink in
  off) "$BIN" --headless --bind 127.0.0.1 --port "$port" --access-log off >"$out" 2>&1 & ;;
  file) "$BIN" --headless --bind 127.0.0.1 --port "$port" --access-log "$log" >"$out" 2>&1 & ;;
  pipe)
    rm -f "$work/fifo" && mkfifo "$work/fifo"
    cat "$work/fifo" >"$work/piped" &
    "$BIN" --headless --bind 127.0.0.1 --port "$port" >"$work/fifo" 2>"$out" &
    ;;
  esac
  pid=$!
  for _ in $(seq 100); do grep -q "listening on port" "$out" "$work/piped" 2>/dev/null && break; sleep 0.1; done
  local result requests rate lines
  result=$(wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$port/css/site.css")
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$result")
  rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p' <<<"$result")
  sleep 1 # the log's half-second flush
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  case $sink in
  off) lines=- ;;
  file) lines=$(wc -l <"$log") ;;
  pipe) lines=$(grep -c '"GET /css/site.css' "$work/piped" || true) ;;
  esac
  printf '%-5s %10s req/s %9s requests %9s lines\n' "$sink" "$rate" "$requests" "$lines"
}
for sink in off file pipe; do run "$sink"; done
