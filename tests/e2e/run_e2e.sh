#!/usr/bin/env bash
# Runs the end-to-end tests: the Windows program under Wine on a virtual
# screen, driven by e2e_tests.exe, fetching from the loopback picture server.
#   run_e2e.sh <native picture_server> <http port> <https port> <e2e_tests.exe>
#              <wallpaper-switcher.exe> [driver arguments, e.g. --gtest_repeat=3]
# The ports are those the build's hosts name. Three passes of the driver: with
# the server and drive D:, with the server stopped, without drive D:.
set -euo pipefail
server=$1
http_port=$2
https_port=$3
driver=$4
program=$5
shift 5

build_dir=$(cd "$(dirname "$driver")" && pwd)
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do build_dir=$(dirname "$build_dir"); done
# A prefix of its own: the Wine unit tests of the same build map drive D: in
# theirs, and these tests unmap it.
export WINEPREFIX=$build_dir/wineprefix-e2e
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8

work=$(mktemp -d /tmp/wallpaper-e2e.XXXXXX)
server_pid=
xvfb_pid=
cleanup() {
    set +e
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    wineserver -k 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../../scripts/wine-prefix.sh
. "$(dirname "$0")/../../scripts/wine-prefix.sh"
absolute() { (cd "$(dirname "$1")" && printf '%s/%s' "$PWD" "$(basename "$1")"); }

# The window sits at (1300, 20); the screen must hold it.
screen_fits() {
    local size
    size=$(xdotool getdisplaygeometry 2>/dev/null) || return 1
    [ "${size% *}" -ge 1600 ] && [ "${size#* }" -ge 900 ]
}
if [ -n "${DISPLAY:-}" ] && screen_fits; then
    echo "using DISPLAY=$DISPLAY"
else
    # Xvfb picks a free display number itself and reports it.
    Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=:$(head -n1 "$work/display")
    echo "Xvfb on DISPLAY=$DISPLAY"
fi

prepare_wine_prefix

mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

# The ports are fixed by the build, so another run or the demo may hold them
# for a while: try again for up to two minutes.
start_server() {
    rm -f "$work/ready"
    "$server" --pki-dir "$work/pki" --http-port "$http_port" --https-port "$https_port" \
        --ready-file "$work/ready" >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/ready" ] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
    return 1
}
for attempt in $(seq 24); do
    start_server && break
    [ "$attempt" = 1 ] && echo "ports $http_port/$https_port busy, waiting" >&2
    sleep 5
done
if [ -z "$server_pid" ]; then
    echo "the picture server did not start on ports $http_port/$https_port:" >&2
    cat "$work/server.log" >&2
    exit 1
fi

export WALLPAPER_E2E_PROGRAM=$(windows_path "$(absolute "$program")")
export WALLPAPER_E2E_CA_DER=$(windows_path "$work/pki/ca.der")

status=0
# Each pass is bounded (seconds), so a hung window ends here and the cleanup
# still runs within CTest's limit.
run_driver() {
    local title=$1 limit=$2 filter=$3
    shift 3
    echo "=== e2e: $title ==="
    timeout --kill-after=10 "$limit" wine "$driver" --gtest_filter="$filter" "$@" || status=1
}
run_driver "server up, drive D: mapped" 150 'SwitcherWindow.*' "$@"

kill "$server_pid" && wait "$server_pid" || true
server_pid=
run_driver "server stopped" 60 'ServerDown.*' "$@"

rm -f "$WINEPREFIX/dosdevices/d:"
run_driver "no drive D:" 60 'NoDriveD.*' "$@"

exit $status
