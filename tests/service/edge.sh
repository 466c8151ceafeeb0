#!/usr/bin/env bash
# A caching edge in front of the picture service, as a CDN would stand: a
# second nginx on its own ports that passes every request to the origin and
# keeps what the origin lets it keep (proxy_cache), in the foreground until
# stopped. Each request is logged as "<status> <cache status> <uri>".
#
#   edge.sh --origin-http PORT --http-port PORT --log FILE
#           [--origin-https PORT --https-port PORT --cert FILE --key FILE --ca FILE]
#
# Over HTTPS the edge checks the origin's certificate (for "localhost")
# against --ca, and presents --cert to its clients.
set -euo pipefail

origin_http="" origin_https="" http_port="" https_port="" cert="" key="" ca="" log=""
while [ $# -ge 2 ]; do
    case $1 in
        --origin-http) origin_http=$2 ;;
        --origin-https) origin_https=$2 ;;
        --http-port) http_port=$2 ;;
        --https-port) https_port=$2 ;;
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --ca) ca=$2 ;;
        --log) log=$2 ;;
        *) echo "edge.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ $# -eq 0 ] && [ -n "$origin_http" ] && [ -n "$http_port" ] && [ -n "$log" ] || {
    sed -n '7,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
absolute() { printf '%s/%s' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"; }
touch "$log"
log=$(absolute "$log")

run=$(mktemp -d /tmp/wallpaper-edge.XXXXXX)
chmod 755 "$run"
nginx_pid=""
cleanup() {
    set +e
    if [ -n "$nginx_pid" ]; then
        kill -TERM "$nginx_pid" 2>/dev/null
        wait "$nginx_pid" 2>/dev/null
    fi
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

https_server=""
if [ -n "$https_port" ]; then
    https_server="
    server {
        listen 127.0.0.1:$https_port ssl;
        ssl_certificate \"$(absolute "$cert")\";
        ssl_certificate_key \"$(absolute "$key")\";
        location / {
            proxy_pass https://127.0.0.1:$origin_https;
            proxy_ssl_server_name on;
            proxy_ssl_name localhost;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate \"$(absolute "$ca")\";
        }
    }"
fi
cat >"$run/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $run/nginx.pid;
error_log stderr warn;
events {
    worker_connections 1024;
}
http {
    log_format edge '\$status \$upstream_cache_status \$request_uri';
    access_log "$log" edge;
    client_body_temp_path $run/client_body;
    proxy_temp_path $run/proxy;
    fastcgi_temp_path $run/fastcgi;
    uwsgi_temp_path $run/uwsgi;
    scgi_temp_path $run/scgi;
    # Kept as long as the origin's Cache-Control says; never what it marks
    # no-store (the choices, the redirects).
    proxy_cache_path $run/cache levels=1:2 keys_zone=edge:10m max_size=1g inactive=1d
                     use_temp_path=off;
    proxy_cache edge;
    proxy_cache_key \$scheme\$request_uri;
    proxy_set_header Host \$http_host;
    proxy_http_version 1.1;
    server {
        listen 127.0.0.1:$http_port;
        location / {
            proxy_pass http://127.0.0.1:$origin_http;
        }
    }$https_server
}
CONF
echo "edge.sh: nginx on 127.0.0.1:$http_port${https_port:+ and :$https_port} in front of" \
    "127.0.0.1:$origin_http${origin_https:+ and :$origin_https}, from $run; requests go to $log"
nginx -p "$run" -c "$run/nginx.conf" -e stderr &
nginx_pid=$!
wait "$nginx_pid"
status=$?
nginx_pid=""
exit "$status"
