#!/usr/bin/env bash
# The service limits given on restdesk's command line, seen on the wire.
#   limits_test.sh PATH_OF_RESTDESK
set -euo pipefail
program=$1
work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# Runs restdesk with its output in the work directory, so the port can be read back.
restdesk() { exec "$program" "$@" >"$work/out"; }

# Waits for the listening line of the instance just started and prints its port.
port_of_started() {
  for _ in $(seq 100); do
    if grep -q '^restdesk listening on port ' "$work/out" 2>/dev/null; then
      sed -n 's/^restdesk listening on port \([0-9]*\)$/\1/p' "$work/out"
      return
    fi
    sleep 0.1
  done
  echo "restdesk did not start" >&2
  exit 1
}

# Sends the request text, then prints the status line of the answer (empty: none).
status_line() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%b' "$2" >&3
  timeout 10 head -n 1 <&3 | tr -d '\r' || true
  exec 3<&-
}

port=0
# [headless-limits]
restdesk --headless --port "$port" --max-body 64M --read-timeout 60 &
# [/headless-limits]
pids+=($!)
port=$(port_of_started)

answer=$(status_line "$port" 'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 67108865\r\n\r\n')
[ "$answer" = "HTTP/1.1 413 Request Entity Too Long" ] || { echo "past the limit: '$answer'"; exit 1; }
answer=$(status_line "$port" 'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc')
[ "$answer" = "HTTP/1.1 200 OK" ] || { echo "within the limit: '$answer'"; exit 1; }

# A client that sends nothing is closed once the time-out has passed, without an answer.
rm -f "$work/out"
restdesk --headless --port 0 --read-timeout 1 &
pids+=($!)
port=$(port_of_started)
start=$SECONDS
answer=$(status_line "$port" '')
[ -z "$answer" ] && [ $((SECONDS - start)) -lt 8 ] || { echo "silent client: '$answer'"; exit 1; }
echo "limits: ok"
