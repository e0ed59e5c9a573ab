#!/usr/bin/env bash
# HTTPS as the guide sets it up: a self-signed certificate for a LAN name, plain HTTP and
# HTTPS side by side, curl trusting that one certificate.
# Usage: tls_guide.sh PATH/restdesk
set -euo pipefail

. "$(dirname "$0")/script_support.sh" tls_guide "$1"
cd "$work"
tls_port=$(free_port)

# [self-signed]
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
  -subj "/CN=desk.lan" \
  -addext "subjectAltName=DNS:desk.lan,DNS:localhost,IP:127.0.0.1" \
  -keyout restdesk.key -out restdesk.crt
chmod 600 restdesk.key
# [/self-signed]
[ -s restdesk.crt ] && [ -s restdesk.key ] || fail "no certificate made"

# [https-beside-http]
restdesk --headless --port "$port" --tls-port "$tls_port" \
  --tls-cert restdesk.crt --tls-key restdesk.key >"$work/out" 2>"$work/err" &
# [/https-beside-http]
pid=$!
await_listening "$work/err"
grep -q "restdesk listening on port $tls_port (HTTPS)" out || fail "no HTTPS line: $(cat out)"

[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 200 ] ||
  fail "plain HTTP does not answer"
# [curl-cacert]
curl --tlsv1.3 --cacert restdesk.crt "https://localhost:$tls_port/" -o page.html \
  -w '%{http_code} HTTP/%{http_version}\n'
# [/curl-cacert]
grep -qi "<html" page.html || fail "no page over HTTPS"
# A client that does not trust the certificate refuses it.
if curl -s -o /dev/null "https://localhost:$tls_port/"; then
  fail "an untrusted certificate was accepted"
fi

# The old protocols are refused by the server itself (the client is allowed to offer them).
for old in -tls1 -tls1_1; do
  answer=$(openssl s_client -connect "127.0.0.1:$tls_port" "$old" -cipher 'DEFAULT@SECLEVEL=0' \
    </dev/null 2>&1 || true)
  grep -q "alert protocol version" <<<"$answer" || fail "$old not refused: $answer"
done

# A renewed certificate, taken on SIGHUP.
# [renew]
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
  -subj "/CN=desk.lan" \
  -addext "subjectAltName=DNS:desk.lan,DNS:localhost,IP:127.0.0.1" \
  -keyout restdesk.key.new -out restdesk.crt.new
mv restdesk.key.new restdesk.key && mv restdesk.crt.new restdesk.crt
kill -HUP "$pid"
# [/renew]
fingerprint() { openssl x509 -noout -fingerprint -sha256; }
want=$(fingerprint <restdesk.crt)
for _ in $(seq 50); do
  got=$(openssl s_client -connect "127.0.0.1:$tls_port" </dev/null 2>/dev/null | fingerprint || true)
  [ "$got" = "$want" ] && break
  sleep 0.1
done
[ "$got" = "$want" ] || fail "the renewed certificate is not served: $got"
curl -s --cacert restdesk.crt -o /dev/null "https://localhost:$tls_port/" ||
  fail "no answer with the renewed certificate"

kill -TERM "$pid"
wait "$pid"
pid=
echo "tls_guide: ok"
