#!/usr/bin/env bash
# nginx_twin.sh PORT ROOT - a second nginx configured as the peer comparison's nginx-w1
# (one worker, keepalive_timeout 0, access log off, the REST path answered with a fixed
# text), serving ROOT. Measured beside nginx-w1 in the same run, it shows how far two
# identical servers differ from one run to the next: the margin any ratio to nginx-w1
# has to be read against.
set -eu
port=${1:?usage: nginx_twin.sh PORT ROOT}
root=$(cd "${2:?usage: nginx_twin.sh PORT ROOT}" && pwd)
command -v nginx >/dev/null || { echo "missing: nginx (apt-get install nginx-light)" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/nginx-twin.XXXXXX")
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    tcp_nopush on;
    server_tokens off;
    types { text/css css; application/javascript js; image/png png; application/json json; }
    default_type text/html;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $root;
        location /ds/rest/ { return 200 '{"result":["cba"]}'; }
    }
}
CONF
# nginx in the foreground under this shell, which removes the directory once nginx
# has gone (the caller stops it with TERM).
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid"; rm -rf "$dir"; exit 0' TERM INT
nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
pid=$!
wait "$pid"
rm -rf "$dir"
