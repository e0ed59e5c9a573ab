# What the guide's shell examples share. Sourced, never run:
#   . "$(dirname "$0")/script_support.sh" NAME PATH/restdesk
# puts the program's folder on PATH, makes $work (removed on exit, with the server $pid
# killed), and picks a free loopback $port (free_port gives more); fail MESSAGE ends the script, naming it.
script_name=$1
PATH="$(cd "$(dirname "$2")" && pwd):$PATH"
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$script_name: $*" >&2
  exit 1
}
support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)
# A loopback port nothing listens on, from below the range the kernel gives clients.
free_port() {
  python3 "$support_dir/free_port.py"
}
port=$(free_port)

# Waits up to 10 s for the server's line in $work/out; fails with what FILE holds.
await_listening() {
  for _ in $(seq 100); do
    grep -q "restdesk listening on port $port" "$work/out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no start: $(cat "$1")"
}
