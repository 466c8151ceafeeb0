#!/usr/bin/env bash
# Serves the switcher's pictures with nginx, in the foreground, until Ctrl+C:
# hosts A and B over HTTP, host C over HTTPS (with --https-port).
#
#   scripts/serve-pictures.sh --pictures DIR [--http-port N]
#                             [--https-port N --cert FILE --key FILE]
#                             [--address ADDR] [--redirect BASE]
#                             [--cache DIR] [--access-log FILE]
#
# DIR holds one folder per category: yingshi/, suiji/, nvsheng/, fengjing/,
# erciyuan/. --http-port defaults to 8080; --address to every address (give
# 127.0.0.1 to stay on this machine). --redirect turns on the redirect mode
# for a CDN in front: each choice answers 302 to the picture's stable URL
# under BASE ("/" for the host asked, or the CDN's address such as
# https://cdn.example.org). --cache keeps host B's scaled photos in DIR
# across runs (by default in a folder of this run). --access-log writes a
# line per request (and per scaling) to FILE. Runs as an ordinary user with a
# configuration of its own (service/ of this repository), next to any system
# nginx; nginx's errors go to this terminal.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    sed -n '5,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
fail() {
    echo "serve-pictures.sh: $*" >&2
    exit 1
}

pictures="" http_port=8080 https_port="" cert="" key="" address="" redirect="" cache="" access_log=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --pictures) pictures=$2 ;;
        --http-port) http_port=$2 ;;
        --https-port) https_port=$2 ;;
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --address) address=$2 ;;
        --redirect) redirect=$2 ;;
        --cache) cache=$2 ;;
        --access-log) access_log=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$pictures" ] || usage
[ -d "$pictures" ] || fail "no folder $pictures"
pictures=$(cd "$pictures" && pwd)
port_ok() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]; }
port_ok "$http_port" || fail "--http-port must be a port number, not '$http_port'"
if [ -n "$https_port" ]; then
    port_ok "$https_port" || fail "--https-port must be a port number, not '$https_port'"
    [ -n "$cert" ] && [ -n "$key" ] || fail "--https-port needs --cert FILE and --key FILE"
    [ -r "$cert" ] || fail "cannot read the certificate $cert"
    [ -r "$key" ] || fail "cannot read the key $key"
    cert=$(cd "$(dirname "$cert")" && pwd)/$(basename "$cert")
    key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
elif [ -n "$cert$key" ]; then
    fail "--cert and --key go with --https-port"
fi
if [ -n "$cache" ]; then
    mkdir -p "$cache" || fail "cannot make the cache folder $cache"
    cache=$(cd "$cache" && pwd)
fi
if [ -n "$access_log" ]; then
    touch "$access_log" || fail "cannot write the access log $access_log"
    access_log=$(cd "$(dirname "$access_log")" && pwd)/$(basename "$access_log")
fi
redirect_pattern='^(/|https?://[A-Za-z0-9.-]+(:[0-9]+)?|https?://\[[0-9A-Fa-f:.]+\](:[0-9]+)?)$'
[ -z "$redirect" ] || [[ $redirect =~ $redirect_pattern ]] ||
    fail "--redirect must be / or an address such as https://cdn.example.org, not '$redirect'"
# The paths go into nginx's configuration as quoted strings, where these
# would end the string or name a variable.
for path in "$pictures" "$cert" "$key" "$cache" "$access_log"; do
    case $path in
        *'"'* | *'\'* | *'$'* | *$'\n'*) fail "nginx cannot be given the path '$path': rename it without \", \\ or \$" ;;
    esac
done
address_pattern='^([0-9.]+|\[[0-9A-Fa-f:.]+\])?$'
[[ $address =~ $address_pattern ]] || fail "--address must be an IPv4 address or [IPv6 address], not '$address'"
listen_on() { if [ -n "$address" ]; then echo "$address:$1"; else echo "$1"; fi; }

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || nginx=/usr/sbin/nginx
[ -x "$nginx" ] || fail "nginx is not installed (scripts/install-deps.sh installs it)"
modules=/usr/lib/nginx/modules
for module in ndk_http_module ngx_http_lua_module ngx_http_image_filter_module; do
    [ -f "$modules/$module.so" ] || fail "$modules/$module.so is missing (scripts/install-deps.sh installs it)"
done

# Started as root, nginx runs its workers as another user, who must be able
# to read the pictures: the folder's owner, or nobody when root owns it.
user_line=""
if [ "$(id -u)" -eq 0 ]; then
    worker=$(stat -c %U "$pictures")
    [ "$worker" != root ] || worker=nobody
    if ! runuser -u "$worker" -- test -r "$pictures" -a -x "$pictures"; then
        fail "nginx's workers run as '$worker', who cannot open $pictures; make it and" \
            "the folders above it readable (chmod o+rx), or run this as an ordinary user"
    fi
    if [ -n "$cache" ] && ! runuser -u "$worker" -- test -w "$cache" -a -x "$cache"; then
        fail "nginx's workers run as '$worker', who cannot write to the cache folder $cache;" \
            "give one they can write to, or run this as an ordinary user"
    fi
    user_line="user $worker $(id -gn "$worker");"
fi

run=$(mktemp -d /tmp/serve-pictures.XXXXXX)
chmod 755 "$run"
[ -n "$cache" ] || cache=$run/scaled
nginx_pid=""
scaler_pid=""
cleanup() {
    set +e
    if [ -n "$nginx_pid" ]; then
        kill -TERM "$nginx_pid" 2>/dev/null
        wait "$nginx_pid" 2>/dev/null
    fi
    if [ -n "$scaler_pid" ]; then
        kill -TERM "$scaler_pid" 2>/dev/null
        wait "$scaler_pid" 2>/dev/null
    fi
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Copied, not linked: the workers read the Lua, and the repository may lie in
# a folder only its owner can open (root's home).
cp -R "$repo/service" "$run/wallpaper"
chmod -R a+rX "$run/wallpaper"
redirect_line=""
[ -z "$redirect" ] || redirect_line="set \$picture_redirect \"$redirect\";"
access_line="access_log off;"
[ -z "$access_log" ] || access_line="access_log \"$access_log\";"
main_access_line=$access_line
[ -z "$access_log" ] || main_access_line="access_log \"$access_log\" wallpaper;"
https_server=""
if [ -n "$https_port" ]; then
    https_server="
    server {
        listen $(listen_on "$https_port") ssl;
        root \"$pictures\";
        ssl_certificate \"$cert\";
        ssl_certificate_key \"$key\";
        $redirect_line
        include wallpaper/pictures.conf;
        include wallpaper/tls.conf;
        include wallpaper/host-c.conf;
    }"
fi
cat >"$run/nginx.conf" <<EOF
# Made by scripts/serve-pictures.sh for one run.
load_module $modules/ndk_http_module.so;
load_module $modules/ngx_http_lua_module.so;
daemon off;
pcre_jit on;
$user_line
worker_processes auto;
pid $run/nginx.pid;
error_log stderr warn;
events {
    worker_connections 4096;
}
http {
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $run/client_body;
    proxy_temp_path $run/proxy;
    fastcgi_temp_path $run/fastcgi;
    uwsgi_temp_path $run/uwsgi;
    scgi_temp_path $run/scgi;

    lua_package_path "$run/wallpaper/?.lua;;";
    include wallpaper/http.conf;
    $main_access_line
    proxy_cache_path "$cache" levels=1:2 keys_zone=wallpaper_scaled:10m max_size=2g
                     inactive=30d use_temp_path=off;
    upstream wallpaper_scaler {
        server unix:$run/scaler.sock;
    }
    init_worker_by_lua_block { require("picture_index").watch("$pictures") }

    server {
        listen $(listen_on "$http_port");
        root "$pictures";
        $redirect_line
        include wallpaper/pictures.conf;
        include wallpaper/host-a.conf;
        include wallpaper/host-b.conf;
    }$https_server
}
EOF
# Host B's scaler, in an nginx of its own (see service/scaler.conf).
mkdir -p "$run/scaler"
cat >"$run/scaler.conf" <<EOF
# Made by scripts/serve-pictures.sh for one run.
load_module $modules/ngx_http_image_filter_module.so;
daemon off;
$user_line
worker_processes 1;
pid $run/scaler/nginx.pid;
error_log stderr warn;
events {
    worker_connections 1024;
    # Between two scalings, take every waiting request (most are refused).
    multi_accept on;
}
http {
    $access_line
    client_body_temp_path $run/scaler/client_body;
    proxy_temp_path $run/scaler/proxy;
    fastcgi_temp_path $run/scaler/fastcgi;
    uwsgi_temp_path $run/scaler/uwsgi;
    scgi_temp_path $run/scaler/scgi;
    include wallpaper/scaler-http.conf;
    server {
        listen unix:$run/scaler.sock backlog=4096;
        root "$pictures";
        include wallpaper/scaler.conf;
    }
}
EOF

"$nginx" -t -q -p "$run" -c "$run/scaler.conf" -e stderr ||
    fail "nginx refused the configuration $run/scaler.conf"
"$nginx" -t -q -p "$run" -c "$run/nginx.conf" -e stderr ||
    fail "nginx refused the configuration $run/nginx.conf"
host=${address:-localhost}
echo "serve-pictures.sh: pictures from $pictures"
echo "serve-pictures.sh: host A and B: http://$host:$http_port/api/{yingshi,nvsheng,fengjing}/img.php, http://$host:$http_port/1920/1080/"
[ -z "$https_port" ] || echo "serve-pictures.sh: host C: https://$host:$https_port/img/acg.php"
[ -z "$redirect" ] || echo "serve-pictures.sh: redirect mode: choices answer 302 to stable URLs under $redirect"
echo "serve-pictures.sh: host B's scaled photos are kept in $cache"
echo "serve-pictures.sh: nginx runs from $run; its errors show here; Ctrl+C stops it"
"$nginx" -p "$run" -c "$run/scaler.conf" -e stderr &
scaler_pid=$!
"$nginx" -p "$run" -c "$run/nginx.conf" -e stderr &
nginx_pid=$!
# Whichever ends first ends the service; cleanup stops the other.
status=0
wait -n "$nginx_pid" "$scaler_pid" || status=$?
exit "$status"
