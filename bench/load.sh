#!/usr/bin/env bash
# load.sh - restdesk (headless, one request per connection) under wrk on loopback.
#
# Starts build/bin/restdesk --headless on a free port, loads each path with wrk at
# each concurrency and prints, like the peer comparison:
#   server  path  conc  req/s  p50  p99  errors  cpu_us  rss_mib  spread
# Paths: rest   GET /ds/rest/TServerMethods1/ReverseString/abc, no session
#               identifier (every call creates a session, as a new client does)
#        rest-s the same call naming one session ("Pragma: dssession=ID", ID from a
#               first call), as a client that keeps its session does
#        css    GET /bench/site.css, a 2048-byte style sheet the build puts beside
#               the executable
# cpu_us = the server's CPU time (user + system, all threads) per request: steadier
# than req/s when other work shares the machine. rss_mib = its resident memory after
# the run.
#
# Usage:
#   bench/load.sh                       # all paths, 10 s per run
#   bench/load.sh --idle 2000           # memory of 2000 idle open connections
#   bench/load.sh --anchors PATH/anchors.sh [anchors options]
#                                       # the peer comparison with restdesk added,
#                                       # its css row on the benchmark style sheet
#   TWIN=1 bench/load.sh --anchors ...  # and nginx-twin, configured as nginx-w1: how
#                                       # far two identical servers differ in one run
# Environment:
#   BIN=build/bin/restdesk  DURATION=10  CONCURRENCY="1 8 32"  REPEAT=1 (median
#   run shown, spread = min-max req/s)  SETTLE=2  WRK_THREADS= (default 1 for c=1,
#   else 2)  PATHS="rest rest-s css"  PIN=0 (1: server on CPU 0, wrk on CPU 1)
#   SERVER_ARGS= (more restdesk options, e.g. "--access-log off"; by default the
#   access log goes with the server's output to a file in the work directory)
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$ROOT/build/bin/restdesk}
DURATION=${DURATION:-10}
CONCURRENCY=${CONCURRENCY:-"1 8 32"}
REPEAT=${REPEAT:-1}
SETTLE=${SETTLE:-2}
WRK_THREADS=${WRK_THREADS:-}
PATHS=${PATHS:-"rest rest-s css"}
PIN=${PIN:-0}
SERVER_ARGS=${SERVER_ARGS:-}
REST_PATH=/ds/rest/TServerMethods1/ReverseString/abc
CSS_PATH=/bench/site.css

log() { echo "[load] $*" >&2; }

[ -x "$BIN" ] || { log "no $BIN: build first (cmake --build build)"; exit 1; }
[ -f "$(dirname "$BIN")$CSS_PATH" ] || { log "no $(dirname "$BIN")$CSS_PATH: build the target restdesk_bench_fixture"; exit 1; }

if [ "${1:-}" = --anchors ]; then
  [ -n "${2:-}" ] || { log "--anchors needs the path of anchors.sh"; exit 2; }
  anchors=$2; shift 2
  export APP_PATHS=${APP_PATHS:-"rest=$REST_PATH css=$CSS_PATH"}
  twin=()
  [ "${TWIN:-0}" = 1 ] && twin=(--server "nginx-twin=$ROOT/bench/nginx_twin.sh {PORT} $(dirname "$BIN")")
  exec "$anchors" --server "restdesk=$BIN --headless --port {PORT}" "${twin[@]}" "$@"
fi

IDLE=0
case "${1:-}" in
  --idle) IDLE=${2:?--idle needs a count}; shift 2 ;;
  "") ;;
  -h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d'; exit 0 ;;
  *) log "unknown argument: $1"; exit 2 ;;
esac

for t in wrk curl ss; do
  command -v "$t" >/dev/null || { log "missing: $t (apt-get install wrk curl iproute2)"; exit 1; }
done

SRV_PIN=(); CLI_PIN=()
if [ "$PIN" = 1 ]; then SRV_PIN=(taskset -c 0); CLI_PIN=(taskset -c 1); fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/restdesk-load.XXXXXX")
SERVER=
stop_server() {   # TERM, then KILL after 10 s; only the server we started
  [ -n "$SERVER" ] || return 0
  kill -TERM "$SERVER" 2>/dev/null
  local i
  for i in $(seq 1 100); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$SERVER" 2>/dev/null && kill -KILL "$SERVER" 2>/dev/null
  wait "$SERVER" 2>/dev/null
  SERVER=
}
cleanup() { stop_server; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {     # a free port in 20000-31999, below the ephemeral range
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return 0; }
  done
  return 1
}

start_server() {  # sets SERVER and PORT once the program says it listens
  PORT=$(free_port) || { log "no free port"; exit 1; }
  # shellcheck disable=SC2086
  "${SRV_PIN[@]}" "$BIN" --headless --port "$PORT" $SERVER_ARGS >"$WORK/server.out" 2>&1 &
  SERVER=$!
  local i
  for i in $(seq 1 100); do
    grep -q "restdesk listening on port $PORT" "$WORK/server.out" && return 0
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.1
  done
  log "restdesk did not start:"; cat "$WORK/server.out" >&2; exit 1
}

rss_mib() { awk '/^VmRSS:/{printf "%.1f", $2/1024}' "/proc/$SERVER/status" 2>/dev/null; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat" 2>/dev/null; }
threads() { awk '/^Threads:/{print $2}' "/proc/$SERVER/status" 2>/dev/null; }

to_ms() {         # "235.00us" / "1.14ms" / "1.02s" -> milliseconds
  awk -v v="$1" 'BEGIN{
    if (v ~ /us$/) {sub(/us$/,"",v); printf "%.3f", v/1000}
    else if (v ~ /ms$/) {sub(/ms$/,"",v); printf "%.3f", v}
    else if (v ~ /s$/) {sub(/s$/,"",v); printf "%.3f", v*1000}
    else printf "-"}'
}

# ---------- idle connections ----------
if [ "$IDLE" -gt 0 ]; then
  ulimit -n $((IDLE + 64)) 2>/dev/null || { log "cannot open $IDLE descriptors (ulimit -n)"; exit 1; }
  start_server
  before=$(rss_mib); tb=$(threads)
  fds=()
  for _ in $(seq 1 "$IDLE"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" || { log "connect failed after ${#fds[@]}"; break; }
    fds+=("$fd")
  done
  sleep 2
  after=$(rss_mib); ta=$(threads)
  printf '%-8s %8s %8s %10s %10s %12s %s\n' server idle threads rss_before rss_after delta_mib per_conn_kib
  awk -v n="${#fds[@]}" -v b="$before" -v a="$after" -v tb="$tb" -v ta="$ta" 'BEGIN{
    printf "%-8s %8d %8s %10.1f %10.1f %12.1f %.1f\n", "restdesk", n, tb "->" ta, b, a, a-b, (a-b)*1024/n}'
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  exit 0
fi

# ---------- load ----------
session_id() {    # a first call's session identifier
  curl -s -D - -o /dev/null --max-time 5 "http://127.0.0.1:$PORT$REST_PATH" |
    tr -d '\r' | sed -n 's/^Pragma: *dssession=\([^,]*\),.*/\1/Ip'
}

run_wrk() {       # run_wrk PATHKIND CONC RAW -> sets R_RPS R_P50 R_P99 R_ERR R_CPU
  local kind=$1 c=$2 raw=$3 url script=() t
  case "$kind" in
    rest) url=$REST_PATH ;;
    rest-s) url=$REST_PATH; script=(-s "$ROOT/bench/session.lua") ;;
    css) url=$CSS_PATH ;;
  esac
  t=${WRK_THREADS:-$([ "$c" = 1 ] && echo 1 || echo 2)}
  [ "$t" -gt "$c" ] && t=$c
  local args=()
  [ "$kind" = rest-s ] && args=(-- "$SESSION")
  local ticks=$(cpu_ticks)
  timeout $((DURATION + 30)) "${CLI_PIN[@]}" wrk -t"$t" -c"$c" -d"${DURATION}s" --latency \
    "${script[@]}" "http://127.0.0.1:$PORT$url" "${args[@]}" >"$raw" 2>&1
  ticks=$(( $(cpu_ticks) - ticks ))
  R_RPS=$(awk '/^Requests\/sec:/{printf "%.0f", $2}' "$raw")
  R_CPU=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" '/requests in/{if ($1 > 0) printf "%.0f", t * 1e6 / hz / $1}' "$raw")
  R_P50=$(to_ms "$(awk '$1=="50%"{print $2}' "$raw")")
  R_P99=$(to_ms "$(awk '$1=="99%"{print $2}' "$raw")")
  local sock non
  sock=$(awk '/Socket errors:/{gsub(",","");print $4+$6+$8+$10}' "$raw")
  non=$(awk '/Non-2xx or 3xx responses:/{print $NF}' "$raw")
  R_ERR=$(( ${sock:-0} + ${non:-0} ))
  [ -z "$R_RPS" ] && R_RPS=- && R_ERR=tool-failed
  [ -z "$R_CPU" ] && R_CPU=-
}

start_server
SESSION=$(session_id)
[ -n "$SESSION" ] || { log "the REST call gave no session"; exit 1; }
log "restdesk pid $SERVER port $PORT; session $SESSION; ${DURATION}s/run, repeat $REPEAT; load $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-9s %-6s %4s %8s %9s %9s %-8s %7s %8s %s\n' server path conc req/s p50 p99 errors cpu_us rss_mib "spread(x$REPEAT)"
for kind in $PATHS; do
  for c in $CONCURRENCY; do
    runs=()
    for r in $(seq 1 "$REPEAT"); do
      run_wrk "$kind" "$c" "$WORK/$kind.c$c.r$r.txt"
      runs+=("$R_RPS $R_P50 $R_P99 $R_ERR $R_CPU")
      sleep "$SETTLE"
    done
    line=$(printf '%s\n' "${runs[@]}" | sort -n -k1,1 | awk '{a[NR]=$0} END{print a[int((NR+1)/2)]}')
    spread=$(printf '%s\n' "${runs[@]}" | awk '$1!="-"{if(mn==""||$1<mn)mn=$1; if($1>mx)mx=$1} END{print (mn==""?"-":mn "-" mx)}')
    # shellcheck disable=SC2086
    set -- $line
    printf '%-9s %-6s %4s %8s %9s %9s %-8s %7s %8s %s\n' restdesk "$kind" "$c" "$1" "$2" "$3" "$4" "$5" "$(rss_mib)" "$spread"
  done
done
