#!/usr/bin/env bash
# Builds the Debian packages from a finished build, checks them with lintian (no errors or
# warnings) and systemd-analyze, unpacks them and runs the unpacked program as nobody on
# 127.0.0.1, with the options of the unit's ExecStart and of the packaged configuration
# file (a body past its limit is answered 413, /healthz and /metrics answer): the
# home page, the proxy and a REST call answer 200 with one access log line each, ::1 is
# refused, nothing under the unpacked tree changes, and a port below 1024 is refused with
# exit status 1 and the system's reason. Needs root, to become nobody (77: skipped).
#   deb_package.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "not root: cannot run the program as nobody; skipped"
  exit 77
fi

work=$(mktemp -d)
chmod 755 "$work"
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cd "$build_dir"
# [cpack]
cpack -G DEB
# [/cpack]
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' CPackConfig.cmake)
deb=$build_dir/restdesk_${version}_$(dpkg --print-architecture).deb
gui_deb=$build_dir/restdesk-gui_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb"
[ -f "$gui_deb" ] || fail "no package $gui_deb"

lintian --no-cfg "$deb" "$gui_deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^[EW]:' "$work/lintian.txt"; then
  fail "lintian reports errors or warnings"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
# The server's package alone has no window toolkit; the window's needs it and the server.
grep -qi 'qt' <<<"$(dpkg-deb -f "$deb" Depends)" && fail "the server's package depends on Qt"
grep -q 'restdesk-gui' <<<"$(dpkg-deb -c "$deb")" && fail "the server's package holds the window"
grep -q "restdesk (= $version)" <<<"$(dpkg-deb -f "$gui_deb" Depends)" || fail "restdesk-gui lacks restdesk"
[ "$(dpkg-deb -I "$deb" conffiles)" = "$(printf '/etc/restdesk/restdesk.conf\n/etc/logrotate.d/restdesk')" ] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
"$root/usr/bin/restdesk" 2>"$work/err" && fail "no window without restdesk-gui"
grep -q 'restdesk-gui' "$work/err" || fail "without restdesk-gui: $(cat "$work/err")"
dpkg-deb -x "$gui_deb" "$root"
for path in usr/bin/restdesk usr/lib/restdesk/restdesk usr/lib/restdesk/js/serverfunctions.js \
  usr/lib/restdesk/templates/ReverseString.html usr/share/applications/restdesk.desktop \
  usr/share/icons/hicolor/64x64/apps/restdesk.png usr/lib/systemd/system/restdesk.service \
  usr/share/man/man1/restdesk.1.gz usr/share/doc/restdesk/copyright \
  usr/share/doc/restdesk/changelog.gz etc/restdesk/restdesk.conf etc/logrotate.d/restdesk \
  usr/lib/restdesk/restdesk-gui; do
  [ -e "$root/$path" ] || fail "the package lacks /$path"
done
grep -q 'libqt6widgets6' <<<"$(dpkg-deb -f "$gui_deb" Depends)" || fail "no dependency on the Qt libraries"

# The unit parses without a word (checked on a copy that starts the unpacked program), and
# its sandboxing leaves little exposed.
unit=$root/usr/lib/systemd/system/restdesk.service
sed "s|/usr/bin/restdesk|$root/usr/bin/restdesk|" "$unit" >"$work/restdesk.service"
systemd-analyze --man=no verify "$work/restdesk.service" >"$work/verify.txt" 2>&1 ||
  { cat "$work/verify.txt"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.txt" ] || { cat "$work/verify.txt"; fail "systemd-analyze verify warns"; }
systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
  { cat "$work/security.txt"; fail "the unit's exposure is above 2.0"; }

snapshot() { (cd "$root" && find . -printf '%p %y %i %m %s %T@\n' | sort); }
snapshot >"$work/before"

# Every option the program lists is in its manual page.
manual=$(zcat "$root/usr/share/man/man1/restdesk.1.gz" | sed 's/\\-/-/g')
for option in $("$root/usr/bin/restdesk" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$manual" || fail "the manual page packaging/restdesk.1 lacks $option"
done

as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
bind=(--bind 127.0.0.1)

# Started with the unit's own options and its configuration file, so the limits it turns on
# are the ones checked below; the access log on standard output rather than in
# /var/log/restdesk, which only the unit makes. Lines ending in "\" go on on the next
# one, as systemd reads them.
read -r -a unit_options <<<"$(sed -e ':a' -e '/\\$/{N;s/\\\n[[:space:]]*/ /;ba' -e '}' "$unit" |
  sed -n 's|^ExecStart=/usr/bin/restdesk ||p')"
[[ " ${unit_options[*]} " == *" --headless "* ]] || fail "the unit's ExecStart lacks --headless"
unit_options+=(--config "$root/etc/restdesk/restdesk.conf" --access-log -)

cd /
"${as_nobody[@]}" "$root/usr/bin/restdesk" "${unit_options[@]}" "${bind[@]}" --port 0 >"$work/out" 2>"$work/err" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^restdesk listening on port \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/out" "$work/err"; fail "the unpacked program did not start as nobody"; }

for path in / /js/serverfunctions.js /ds/rest/TServerMethods1/ReverseString/abc; do
  status=$(curl -s -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port$path")
  [ "$status" = 200 ] || { cat "$work/err"; fail "$path answered $status"; }
done
[ "$(cat "$work/body")" = '{"result":["cba"]}' ] || fail "REST call answered $(cat "$work/body")"
# The unit hides the administrative classes.
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ds/rest/DSAdmin/GetPlatformName")
[ "$status" = 500 ] || fail "DSAdmin answered $status under the unit's options"
# The unit's body limit: a declared 1 MiB and one byte is refused before it is sent.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n' >&3
answer=$(timeout 10 head -n 1 <&3 | tr -d '\r' || true)
exec 3<&-
[ "$answer" = "HTTP/1.1 413 Request Entity Too Long" ] || fail "a body past the unit's 1 MiB: '$answer'"
# Health and metrics, as the packaged configuration turns them on, with no access line.
[ "$(curl -s "http://127.0.0.1:$port/healthz")" = ok ] || fail "/healthz"
grep -q '^restdesk_requests_total{kind="rest",code="2xx"} 1$' <<<"$(curl -s "http://127.0.0.1:$port/metrics")" ||
  fail "/metrics: $(curl -s "http://127.0.0.1:$port/metrics" | head -20)"
if curl -s -o /dev/null -g "http://[::1]:$port/"; then
  fail "bound to 127.0.0.1, the program answered on ::1"
fi

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
[ "$status" = 0 ] || fail "the program exited with $status on SIGTERM"
# One access log line per request, in the Combined Log Format, on standard output.
line='^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\] "GET /[^ ]* HTTP/1\.1" 200 [0-9]+ "-" "curl/[^"]*"$'
[ "$(grep -cE "$line" "$work/out")" = 3 ] || { cat "$work/out"; fail "not three access log lines"; }
grep -q '"POST / HTTP/1.1" 413 - ' "$work/out" || { cat "$work/out"; fail "no access log line for the 413"; }
grep -q '"GET /ds/rest/DSAdmin/GetPlatformName HTTP/1.1" 500 ' "$work/out" ||
  { cat "$work/out"; fail "no access log line for the hidden class"; }
[ "$(grep -vc '^restdesk listening on port ' "$work/out")" = 5 ] || { cat "$work/out"; fail "other output"; }

snapshot >"$work/after"
diff "$work/before" "$work/after" || fail "the unpacked tree changed while the program ran"

# A port below 1024 needs a privilege nobody lacks (unless this system lowered the limit).
if [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -gt 81 ]; then
  status=0
  "${as_nobody[@]}" "$root/usr/bin/restdesk" --headless "${bind[@]}" --port 81 >"$work/out" 2>"$work/err" ||
    status=$?
  [ "$status" = 1 ] || fail "port 81 as nobody exited with $status"
  grep -q 'Permission denied' "$work/err" || { cat "$work/err"; fail "port 81 as nobody: no reason"; }
  echo "port 81 as nobody: $(cat "$work/err")"
else
  echo "ports below 1024 are open to every user here; port 81 not tried"
fi
echo "package $deb checked"
