#!/usr/bin/env bash
# Debian's Prometheus scrapes the headless server after a known load: the counters it
# stores are those of the load (503 refusals among them), and the probes leave no line in
# the access log.
# Usage: prometheus_scrape.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" prometheus_scrape "$1"
command -v prometheus >/dev/null || { echo "prometheus_scrape: no prometheus, skipped"; exit 77; }

log=$work/access.log
# [start]
restdesk --headless --bind 127.0.0.1 --port "$port" --health --metrics --access-log "$log" \
  --max-connections 2 >"$work/out" 2>"$work/err" &
# [/start]
pid=$!
await_listening "$work/out"

url=http://127.0.0.1:$port
for i in $(seq 12); do curl -sS -o /dev/null "$url/ds/rest/TServerMethods1/ReverseString/a$i"; done
for _ in $(seq 5); do curl -sS -o /dev/null "$url/css/site.css"; done
for _ in $(seq 3); do curl -sS -o /dev/null "$url/img/none.png"; done
curl -sS -o /dev/null "$url/"
[ "$(curl -sS "$url/healthz")" = ok ] || fail "healthz"
[ "$(curl -sS "$url/readyz")" = ready ] || fail "readyz"

# Two silent connections hold the places --max-connections gives; new ones get 503.
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port"
refused=0 pages=1
for _ in $(seq 100); do
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/" || true)
  [ "$status" = 200 ] && pages=$((pages + 1))
  [ "$status" = 503 ] && refused=$((refused + 1)) && break
  sleep 0.1
done
[ "$refused" = 1 ] || fail "no 503 with the places held"
exec 3>&- 4>&-
for _ in $(seq 100); do
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/" || true)
  [ "$status" = 503 ] && refused=$((refused + 1))
  [ "$status" = 200 ] && pages=$((pages + 1)) && break
  sleep 0.1
done

prom_port=$(free_port)
# [scrape]
cat >"$work/prometheus.yml" <<END
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: restdesk
    static_configs:
      - targets: ["127.0.0.1:$port"]
END
# [/scrape]
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
prom_pid=$!
trap 'kill "$prom_pid" 2>/dev/null || true; cleanup' EXIT

# The value Prometheus stores for an instant query, or nothing yet.
query() {
  curl -sS -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' 2>/dev/null || true
}
for _ in $(seq 150); do
  [ -n "$(query 'restdesk_requests_total{kind="rest",code="2xx"}')" ] && break
  sleep 0.2
done
check() {
  local got
  got=$(query "$1")
  [ "$got" = "$2" ] || fail "$1: $got, not $2 ($(tail -3 "$work/prometheus.log"))"
}
check 'restdesk_requests_total{kind="rest",code="2xx"}' 12
check 'restdesk_requests_total{kind="file",code="2xx"}' 5
check 'restdesk_requests_total{kind="file",code="4xx"}' 3
check 'restdesk_requests_total{kind="page",code="2xx"}' "$pages"
check 'restdesk_request_duration_seconds_count' $((20 + pages))
check 'restdesk_sessions_created_total' 12
check 'restdesk_sessions' 12
check 'restdesk_refused_connections_total' "$refused"
check 'up{job="restdesk"}' 1
# The scrapes and the probes are not in the access log: the load's lines only.
[ "$(wc -l <"$log")" = $((20 + pages)) ] || fail "access log: $(wc -l <"$log") lines"
! grep -q -e /metrics -e /healthz -e /readyz "$log" || fail "a probe in the access log"
echo "prometheus_scrape: ok"
