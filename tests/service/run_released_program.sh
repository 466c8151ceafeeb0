#!/usr/bin/env bash
# The released build under Wine against the picture service (nginx), its hosts
# named at run time: installs it silently with /HOSTA= /HOSTB= /HOSTC= naming
# the service on ports of this run, then runs the driver, which also tries a
# portable copy with an INI, a refused value, the first start and the dialog.
# With the native loopback picture server, it also runs it as the stand-in
# for Bing and Wallhaven, for the tests of the public sources.
#   run_released_program.sh <installer.exe> <released_program_tests.exe> [picture_server]
set -euo pipefail
installer=$1
driver=$2
public_server=${3:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)

build_dir=$(cd "$(dirname "$driver")" && pwd)
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do build_dir=$(dirname "$build_dir"); done
export WINEPREFIX=$build_dir/wineprefix-released
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

work=$(mktemp -d /tmp/wallpaper-released.XXXXXX)
# nginx's workers (nobody, when this runs as root) read the pictures.
chmod 755 "$work"
service_pid=
public_pid=
xvfb_pid=
cleanup() {
    set +e
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$public_pid" ] && kill "$public_pid" 2>/dev/null && wait "$public_pid" 2>/dev/null
    wineserver -k 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../../scripts/wine-prefix.sh
. "$repo/scripts/wine-prefix.sh"

pictures=$work/pictures
n=0
for category in yingshi nvsheng fengjing erciyuan; do
    mkdir -p "$pictures/$category"
    for colour in red green; do
        n=$((n + 1))
        convert -size "$((60 + n))x48" "xc:$colour" "$pictures/$category/$colour.png"
    done
done
mkdir -p "$pictures/suiji"
convert -size 2000x1200 gradient:orange-navy "$pictures/suiji/photo.jpg"
"$repo/scripts/local-ca.sh" "$work/pki" >/dev/null

# Three ports the system hands out; the third stays closed.
read -r http_port https_port closed_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

start_xvfb 1600x900 "$work/xvfb.log" || { cat "$work/xvfb.log" >&2; exit 1; }
prepare_wine_prefix "$work/wine.log"
mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

"$repo/scripts/serve-pictures.sh" --pictures "$pictures" --address 127.0.0.1 \
    --http-port "$http_port" --https-port "$https_port" \
    --cert "$work/pki/localhost.pem" --key "$work/pki/localhost.key" >"$work/service.log" 2>&1 &
service_pid=$!
# What the program asks, as curl gets it; "000" when nothing answers.
answers() {
    curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/api/yingshi/img.php" || true
    echo -n ' '
    curl -s -o /dev/null -w '%{http_code}' --cacert "$work/pki/ca.pem" \
        "https://localhost:$https_port/img/acg.php" || true
}
ready=
for _ in $(seq 100); do
    [ "$(answers)" = "200 200" ] && { ready=1; break; }
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$ready" ]; then
    echo "the picture service did not answer on ports $http_port/$https_port ($(answers)):" >&2
    cat "$work/service.log" >&2
    exit 1
fi
echo "picture service on localhost:$http_port and localhost:$https_port (Xvfb DISPLAY=$DISPLAY)"

if [ -n "$public_server" ]; then
    # On ports it picks itself, with the run's certificates (same CA).
    "$public_server" --pki-dir "$work/pki" --ready-file "$work/public-ready" \
        >"$work/public.log" 2>&1 &
    public_pid=$!
    for _ in $(seq 100); do [ -s "$work/public-ready" ] && break; sleep 0.1; done
    if [ ! -s "$work/public-ready" ]; then
        echo "the stand-in for Bing and Wallhaven did not start:" >&2
        cat "$work/public.log" >&2
        exit 1
    fi
    read -r public_http public_https <"$work/public-ready"
    export WALLPAPER_E2E_PUBLIC_HTTP=localhost:$public_http
    export WALLPAPER_E2E_PUBLIC_HTTPS=localhost:$public_https
    echo "Bing and Wallhaven stand-ins on localhost:$public_http and localhost:$public_https"
fi

# Nothing left from an earlier run.
wine reg delete 'HKCU\Software\Vemrak' /f >/dev/null 2>&1 || true
echo "installing: $(basename "$installer") /S /HOSTA=localhost:$http_port /HOSTB=localhost:$http_port /HOSTC=localhost:$https_port"
wine "$installer" /S /LAUNCH=0 /AUTOSTART=0 "/HOSTA=localhost:$http_port" \
    "/HOSTB=localhost:$http_port" "/HOSTC=localhost:$https_port"

user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public -printf '%f\n' | head -n1)
export WALLPAPER_E2E_PROGRAM='C:\users\'"$user"'\AppData\Local\Programs\wallpaper-switcher\wallpaper-switcher.exe'
export WALLPAPER_E2E_PORTABLE_DIR=$(windows_path "$work/portable")
export WALLPAPER_E2E_CA_DER=$(windows_path "$work/pki/ca.der")
export WALLPAPER_E2E_PICTURES=$(windows_path "$pictures")
export WALLPAPER_E2E_HTTP_HOST=localhost:$http_port
export WALLPAPER_E2E_HTTPS_HOST=localhost:$https_port
export WALLPAPER_E2E_CLOSED_HOST=localhost:$closed_port
status=0
timeout --kill-after=10 600 wine "$driver" "$@" || status=$?
if [ "$status" != 0 ]; then
    echo "--- the service's answers now (HTTP, HTTPS): $(answers)"
    echo "--- service log ---"
    cat "$work/service.log"
fi
exit "$status"
