#!/usr/bin/env bash
# An installed restdesk serves the proxy it was installed with: the install (stripped, as a
# package is) leaves the generated proxy no older than the program, so the first request
# serves it without trying to rewrite it inside the install directory.
#   installed_proxy.sh BUILD_DIR
set -euo pipefail
build_dir=$1

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --strip >/dev/null
program=$work/prefix/lib/restdesk/restdesk
proxy=$work/prefix/lib/restdesk/js/serverfunctions.js
if [ "$proxy" -ot "$program" ]; then
  echo "FAIL: installed proxy is older than the installed program"
  stat -c '%n %y' "$program" "$proxy"
  exit 1
fi
before=$(stat -c '%i %.9Y' "$proxy")

"$work/prefix/bin/restdesk" --headless --port 0 >"$work/out" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^restdesk listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the installed program did not start"; cat "$work/out"; exit 1; }

status=$(curl -s -o "$work/served" -w '%{http_code}' "http://127.0.0.1:$port/js/serverfunctions.js")
[ "$status" = 200 ] || { echo "FAIL: proxy answered $status"; exit 1; }
grep -q 'function TServerMethods1(connectionInfo)' "$work/served"
after=$(stat -c '%i %.9Y' "$proxy")
if [ "$before" != "$after" ]; then
  echo "FAIL: the installed proxy was rewritten ($before -> $after)"
  exit 1
fi
echo "installed proxy served unchanged"
