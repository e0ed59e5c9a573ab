#!/usr/bin/env bash
# The guide's channel example against the real program: a long poll answered by a
# broadcast, the event stream, the close.
set -euo pipefail
program=${1:?usage: channels_guide.sh PATH/restdesk}
out=$(mktemp)
trap 'kill $pid 2>/dev/null; rm -f "$out" "$out.run"' EXIT
"$program" --headless --port 0 --bind 127.0.0.1 --access-log off >"$out.run" 2>&1 &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^restdesk listening on port \([0-9]*\)$/\1/p' "$out.run")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start"; exit 1; }
{
  # [wire]
  admin=http://127.0.0.1:$port/ds/rest/DSAdmin
  # A long poll: registers callback cb of client page1 on "news" and waits up to 2 s.
  curl -s "$admin/ConsumeClientChannelTimeout/news/page1/cb/secret/2000" &
  poll=$!
  sleep 0.5
  curl -s -X POST -d '{"headline":"hello"}' "$admin/BroadcastToChannel/news"
  wait $poll
  # {"result":[{"id":1,"channel":"news","lost":0,"data":{"headline":"hello"}}]}
  # The same URL with Accept: text/event-stream streams every message instead;
  # Last-Event-ID: 0 asks again for all the queue holds.
  curl -s -N -m 1 -H 'Accept: text/event-stream' -H 'Last-Event-ID: 0' \
    "$admin/ConsumeClientChannel/news/page1/cb/secret"
  curl -s "$admin/CloseClientChannel/news/page1/secret"
  # [/wire]
} >"$out" || true
grep -qF '{"result":[{"id":1,"channel":"news","lost":0,"data":{"headline":"hello"}}]}' "$out" ||
  { echo "no broadcast in: $(cat "$out")"; exit 1; }
grep -q '^id: 1$' "$out" || { echo "the stream did not resume: $(cat "$out")"; exit 1; }
grep -qF 'data: {"id":1,"channel":"news","lost":0,"data":{"headline":"hello"}}' "$out" ||
  { echo "no event data in: $(cat "$out")"; exit 1; }
tail -c 17 "$out" | grep -qF '{"result":[true]}' || { echo "close failed: $(cat "$out")"; exit 1; }
echo ok
