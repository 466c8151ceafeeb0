#!/usr/bin/env bash
# Runs the Windows program under Wine, on a virtual screen, against the
# picture service (scripts/serve-pictures.sh, nginx) on the ports its hosts
# name, with a CA of this run that the Wine prefix trusts:
#   run_program_against_service.sh <http port> <https port> <test.exe> <program.exe> [edge]
# With "edge", the service runs in its redirect mode on other ports, behind a
# caching edge (edge.sh) on the program's ports, as behind a CDN: the program
# follows each redirect to the picture's stable URL, which the edge serves.
set -euo pipefail
http_port=$1
https_port=$2
driver=$3
program=$4
mode=${5:-direct}
repo=$(cd "$(dirname "$0")/../.." && pwd)

build_dir=$(cd "$(dirname "$driver")" && pwd)
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do build_dir=$(dirname "$build_dir"); done
# The prefix the other end-to-end tests use; this test never runs beside them.
export WINEPREFIX=$build_dir/wineprefix-e2e
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8

work=$(mktemp -d /tmp/wallpaper-service-e2e.XXXXXX)
# nginx's workers (nobody, when this runs as root) read the pictures.
chmod 755 "$work"
service_pid=
origin_pid=
xvfb_pid=
cleanup() {
    set +e
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null && wait "$origin_pid" 2>/dev/null
    wineserver -k 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../../scripts/wine-prefix.sh
. "$repo/scripts/wine-prefix.sh"

# Pictures of every category, each different; a photo to scale for host B.
pictures=$work/pictures
n=0
for category in yingshi nvsheng fengjing erciyuan; do
    mkdir -p "$pictures/$category"
    for colour in red green; do
        n=$((n + 1))
        convert -size "$((60 + n))x48" "xc:$colour" "$pictures/$category/$colour.png"
    done
done
convert -size 96x64 xc:blue "$pictures/erciyuan/blue.jpg"
mkdir -p "$pictures/suiji"
convert -size 2000x1200 gradient:orange-navy "$pictures/suiji/photo.jpg"
"$repo/scripts/local-ca.sh" "$work/pki" >/dev/null

# The window sits at (1300, 20): a 1600x900 screen of its own.
start_xvfb 1600x900 "$work/xvfb.log" || { cat "$work/xvfb.log" >&2; exit 1; }

prepare_wine_prefix
# The program starts as a new install: the window's other end-to-end tests
# and the run before, in this prefix, leave pictures in its cache whose bytes
# differ from this run's (the pictures are made anew each run), and a picture
# from there is what it shows when a fetch fails.
find "$WINEPREFIX/drive_c/users" -mindepth 4 -maxdepth 4 -path '*/AppData/Local/WallpaperSwitcher' \
    -exec rm -rf {} +
mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

# Answers on both ports: wait_for_ports <pid> <http port> <https port>.
wait_for_ports() {
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 1
        if curl -s -o /dev/null "http://127.0.0.1:$2/" &&
            curl -s -o /dev/null --cacert "$work/pki/ca.pem" "https://localhost:$3/"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

if [ "$mode" = edge ]; then
    # The origin on two ports the system hands out.
    read -r origin_http origin_https < <(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
    "$repo/scripts/serve-pictures.sh" --pictures "$pictures" --address 127.0.0.1 \
        --http-port "$origin_http" --https-port "$origin_https" --redirect / \
        --access-log "$work/origin.log" \
        --cert "$work/pki/localhost.pem" --key "$work/pki/localhost.key" >"$work/origin-nginx.log" 2>&1 &
    origin_pid=$!
    if ! wait_for_ports "$origin_pid" "$origin_http" "$origin_https"; then
        echo "the picture service did not start on ports $origin_http/$origin_https:" >&2
        cat "$work/origin-nginx.log" >&2
        exit 1
    fi
fi

# The ports are fixed by the build: another end-to-end run may hold them for
# a while, so try again for up to two minutes.
start_service() {
    if [ "$mode" = edge ]; then
        "$repo/tests/service/edge.sh" --origin-http "$origin_http" --origin-https "$origin_https" \
            --http-port "$http_port" --https-port "$https_port" --cert "$work/pki/localhost.pem" \
            --key "$work/pki/localhost.key" --ca "$work/pki/ca.pem" --log "$work/edge.log" \
            >"$work/service.log" 2>&1 &
    else
        "$repo/scripts/serve-pictures.sh" --pictures "$pictures" --address 127.0.0.1 \
            --http-port "$http_port" --https-port "$https_port" \
            --cert "$work/pki/localhost.pem" --key "$work/pki/localhost.key" >"$work/service.log" 2>&1 &
    fi
    service_pid=$!
    wait_for_ports "$service_pid" "$http_port" "$https_port" && return 0
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=
    return 1
}
if ! start_on_fixed_ports start_service "$http_port/$https_port"; then
    echo "the picture service did not start on ports $http_port/$https_port:" >&2
    cat "$work/service.log" >&2
    exit 1
fi
echo "picture service on localhost:$http_port and localhost:$https_port (Xvfb DISPLAY=$DISPLAY)"

absolute() { (cd "$(dirname "$1")" && printf '%s/%s' "$PWD" "$(basename "$1")"); }
export WALLPAPER_E2E_PROGRAM=$(windows_path "$(absolute "$program")")
export WALLPAPER_E2E_CA_DER=$(windows_path "$work/pki/ca.der")
export WALLPAPER_E2E_PICTURES=$(windows_path "$pictures")
status=0
timeout --kill-after=10 120 wine "$driver" || status=$?
if [ "$mode" = edge ] && [ "$status" = 0 ]; then
    # The program followed the redirects: every category's picture came from
    # its stable URL through the edge, and the origin answered the choices
    # with redirects.
    for stable in /p/yingshi/ /p/nvsheng/ /p/fengjing/ /p/erciyuan/ /s/1920/1080/; do
        grep -q "^200 [A-Z]* $stable" "$work/edge.log" || {
            echo "the edge served nothing under $stable" >&2
            status=1
        }
    done
    for choice in /api/yingshi/img.php /api/nvsheng/img.php /api/fengjing/img.php /img/acg.php /1920/1080/; do
        grep -q "\"GET $choice HTTP/1.[01]\" 302 " "$work/origin.log" || {
            echo "the origin did not redirect $choice" >&2
            status=1
        }
    done
    if [ "$status" = 0 ]; then
        echo "the origin redirected every choice; the edge served every category's picture"
    else
        echo "--- edge log ---"; cat "$work/edge.log"; echo "--- origin log ---"; cat "$work/origin.log"
    fi
fi
[ "$status" = 0 ] || { echo "--- service log ---"; cat "$work/service.log"; }
exit "$status"
