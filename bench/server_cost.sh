#!/usr/bin/env bash
# User-space instructions per request of the whole server, connection engine included,
# counted by callgrind while wrk keeps 4 connections busy (a count, so a loaded machine
# does not move it as it moves times).
#   bench/server_cost.sh BUILD_DIR rest|rest-s|css|home
set -u
B=$1; path=$2
P=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
out=$(mktemp -d)/callgrind
valgrind --tool=callgrind --callgrind-out-file=$out.%p --instr-atstart=no $B/bin/restdesk --headless --port $P --keep-alive --access-log off >/dev/null 2>&1 & pid=$!
for i in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:$P/ && break; sleep 0.5; done
ID=$(curl -s -D - -o /dev/null http://127.0.0.1:$P/ds/rest/TServerMethods1/ReverseString/abc | grep -io 'dssession=[0-9.]*' | cut -d= -f2)
case $path in
  rest-s) args=(-s $(dirname "$0")/session.lua http://127.0.0.1:$P/ds/rest/TServerMethods1/ReverseString/abc -- $ID) ;;
  rest) args=(http://127.0.0.1:$P/ds/rest/TServerMethods1/ReverseString/abc) ;;
  css) args=(http://127.0.0.1:$P/bench/site.css) ;;
  home) args=(http://127.0.0.1:$P/) ;;
esac
wrk -t1 -c4 -d2s "${args[@]}" >/dev/null 2>&1   # warm
callgrind_control -i on $pid >/dev/null 2>&1
r=$(wrk -t1 -c4 -d4s "${args[@]}" 2>&1)
callgrind_control -i off $pid >/dev/null 2>&1
kill -TERM $pid; wait $pid
reqs=$(echo "$r" | awk '/requests in/ {print $1}')
total=0
for f in $out.*; do t=$(callgrind_annotate $f 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'); total=$((total + ${t:-0})); done
rm -rf "$(dirname "$out")"
echo "$path: $reqs requests, $((total / reqs)) user instructions per request"
