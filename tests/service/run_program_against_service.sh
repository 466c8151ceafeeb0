#!/usr/bin/env bash
# Runs the Windows program under Wine, on a virtual screen, against the
# picture service (scripts/serve-pictures.sh, nginx) on the ports its hosts
# name, with a CA of this run that the Wine prefix trusts:
#   run_program_against_service.sh <http port> <https port> <test.exe> <program.exe>
set -euo pipefail
http_port=$1
https_port=$2
driver=$3
program=$4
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
xvfb_pid=
cleanup() {
    set +e
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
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
mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

# The ports are fixed by the build: another end-to-end run may hold them for
# a while, so try again for up to two minutes.
start_service() {
    "$repo/scripts/serve-pictures.sh" --pictures "$pictures" --address 127.0.0.1 \
        --http-port "$http_port" --https-port "$https_port" \
        --cert "$work/pki/localhost.pem" --key "$work/pki/localhost.key" >"$work/service.log" 2>&1 &
    service_pid=$!
    for _ in $(seq 100); do
        kill -0 "$service_pid" 2>/dev/null || break
        if curl -s -o /dev/null "http://127.0.0.1:$http_port/" &&
            curl -s -o /dev/null --cacert "$work/pki/ca.pem" "https://localhost:$https_port/"; then
            return 0
        fi
        sleep 0.1
    done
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
[ "$status" = 0 ] || { echo "--- service log ---"; cat "$work/service.log"; }
exit "$status"
