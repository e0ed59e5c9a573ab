#!/usr/bin/env bash
# Starts N headless restdesk instances on loopback and HAProxy in front of them, with
# deploy/haproxy/haproxy.cfg, to try several instances on one machine:
#
#   deploy/haproxy/run-local.sh N PORT
#
# HAProxy listens on 127.0.0.1:PORT, instance K on 127.0.0.1:PORT+K and is named iK (the
# "X-Restdesk-Instance" reply header). Ctrl+C or SIGTERM stops them all.
# Environment: RESTDESK (the program; default build/bin/restdesk of this checkout, else
# restdesk on the PATH), RUN_DIR (where the config, the admin socket, the instance list and
# the logs go; default a new temporary directory, removed at the end).
set -euo pipefail

if [ $# -ne 2 ] || ! [[ $1 =~ ^[1-9][0-9]*$ && $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 N PORT" >&2
  exit 2
fi
count=$1
port=$2
if ((port + count > 65535)); then
  echo "$0: ports $port to $((port + count)) do not all exist" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
program=${RESTDESK:-}
if [ -z "$program" ]; then
  if [ -x "$here/../../build/bin/restdesk" ]; then
    program=$here/../../build/bin/restdesk
  else
    program=$(command -v restdesk) || {
      echo "$0: no restdesk program (build it, or set RESTDESK)" >&2
      exit 1
    }
  fi
fi
command -v haproxy >/dev/null || {
  echo "$0: haproxy is not installed (apt-get install haproxy)" >&2
  exit 1
}

if [ -n "${RUN_DIR:-}" ]; then
  run_dir=$RUN_DIR
  mkdir -p "$run_dir"
  keep_run_dir=1
else
  run_dir=$(mktemp -d)
  keep_run_dir=0
fi

pids=()
stop() {
  trap - INT TERM EXIT
  # TERM lets each instance finish the requests it is serving.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ "$keep_run_dir" = 1 ] || rm -rf "$run_dir"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The shipped configuration with this run's instances in place of its server lines.
config=$run_dir/haproxy.cfg
grep -v -E '^[[:space:]]*server[[:space:]]' "$here/haproxy.cfg" >"$config"
: >"$run_dir/instances"

# Bind loopback only where the program can be told to.
bind_option=()
help=$("$program" --help 2>/dev/null || true)
# Whole, not piped: a grep that stops at its match would cut the program off mid-write.
if grep -q -- '--bind' <<<"$help"; then bind_option=(--bind 127.0.0.1); fi
has_access_log=0
if grep -q -- '--access-log' <<<"$help"; then has_access_log=1; fi
# HAProxy names the client in X-Forwarded-For; the instances believe it of HAProxy only.
trust_option=()
if grep -q -- '--trusted-proxy' <<<"$help"; then trust_option=(--trusted-proxy 127.0.0.1); fi
# HAProxy reuses its connections to the instances where they keep them open.
if grep -q -- '--keep-alive' <<<"$help"; then trust_option+=(--keep-alive); fi

for ((k = 1; k <= count; k++)); do
  instance_port=$((port + k))
  extra=()
  [ "$has_access_log" = 0 ] || extra=(--access-log "$run_dir/access-i$k.log")
  "$program" --headless "${bind_option[@]}" --port "$instance_port" "${trust_option[@]}" "${extra[@]}" \
    >"$run_dir/i$k.log" 2>&1 &
  pids+=($!)
  echo "i$k $! $instance_port" >>"$run_dir/instances"
  echo "    server i$k 127.0.0.1:$instance_port" >>"$config"
done

# Each instance says when it listens.
for ((k = 1; k <= count; k++)); do
  for _ in $(seq 100); do
    grep -q 'listening on port' "$run_dir/i$k.log" && break
    kill -0 "${pids[k - 1]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'listening on port' "$run_dir/i$k.log"; then
    echo "$0: instance i$k did not start:" >&2
    cat "$run_dir/i$k.log" >&2
    exit 1
  fi
done

RESTDESK_LISTEN=127.0.0.1:$port RESTDESK_ADMIN_SOCKET=$run_dir/admin.sock \
  haproxy -db -f "$config" >"$run_dir/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
for _ in $(seq 100); do
  [ -S "$run_dir/admin.sock" ] && break
  kill -0 "$haproxy_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -S "$run_dir/admin.sock" ]; then
  echo "$0: haproxy did not start:" >&2
  cat "$run_dir/haproxy.log" >&2
  exit 1
fi

echo "restdesk: $count instances behind HAProxy on http://127.0.0.1:$port/ (run directory $run_dir)"
# Runs until HAProxy ends or a signal stops everything; an instance that dies is left dead,
# as it would be in a real deployment until its supervisor restarts it.
wait "$haproxy_pid" || true
