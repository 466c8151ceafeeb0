#!/usr/bin/env bash
# Runs the end-to-end tests: the Windows program under Wine on a virtual
# screen, driven by e2e_tests.exe, fetching from the loopback picture server.
#   run_e2e.sh <native picture_server> <http port> <https port> <e2e_tests.exe>
#              <wallpaper-switcher.exe> [driver arguments, e.g. --gtest_repeat=3]
# The ports are those the build's hosts name. Seven passes of the driver: with
# the server and drive D: at 96 DPI on 1920x1080 (the window made in the
# driver's own process on older systems' scaling path too), with the server stopped,
# without drive D:, then the window's geometry at 144, 168 and 192 DPI on
# 1920x1080 and at 120 DPI on 1366x768.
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

# A virtual screen of the size given (WIDTHxHEIGHT); Xvfb picks a free display
# number itself and reports it.
start_screen() {
    start_xvfb "$1" "$work/xvfb.log" || { cat "$work/xvfb.log" >&2; exit 1; }
    export WALLPAPER_E2E_SCREEN=$1
    echo "Xvfb $1 on DISPLAY=$DISPLAY"
}
# Wine keeps the screen it started on until its server ends.
stop_screen() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=
    fi
}

# The DPI for the programs started afterwards, and for the tests to expect.
set_dpi() {
    set_wine_dpi "$1"
    export WALLPAPER_E2E_DPI=$1
}

# The window sits at (1300, 20); a screen used as it is must hold it at 100 %.
screen_size() { xdotool getdisplaygeometry 2>/dev/null | tr ' ' x; }
screen_fits() {
    local size
    size=$(xdotool getdisplaygeometry 2>/dev/null) || return 1
    [ "${size% *}" -ge 1920 ] && [ "${size#* }" -ge 1080 ]
}
if [ -n "${DISPLAY:-}" ] && screen_fits; then
    echo "using DISPLAY=$DISPLAY"
    WALLPAPER_E2E_SCREEN=$(screen_size)
    export WALLPAPER_E2E_SCREEN
else
    start_screen 1920x1080
fi

prepare_wine_prefix
# An earlier run may have ended at another scale. Under the Wine server that
# was running at the change, the old scale still showed: after a run that ended
# at 120 DPI, a window placed at (700, 300) came back at (875, 375). A new
# server starts at the new scale.
set_dpi 96
timeout 30 wineserver -k 2>/dev/null || true
timeout 60 wineserver -w 2>/dev/null || true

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
if ! start_on_fixed_ports start_server "$http_port/$https_port"; then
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
export WALLPAPER_E2E_GEOMETRY_OUT=$work/geometry-96.txt
run_driver "server up, drive D: mapped, 96 DPI" 480 'SwitcherWindow.*:ChoicesLast.*:MenuSwitches.*:SingleInstance.*:WindowGeometry.*:OlderSystem.*:LabelTooltip.*' "$@"
unset WALLPAPER_E2E_GEOMETRY_OUT

# Without D: the pictures go to the Pictures folder; the server still answers.
rm -f "$WINEPREFIX/dosdevices/d:"
run_driver "no drive D:" 120 'NoDriveD.*' "$@"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

kill "$server_pid" && wait "$server_pid" || true
server_pid=
run_driver "server stopped" 180 'ServerDown.*' "$@"

# The window at other scales and on a narrow screen, its control sizes against
# those of the 96 DPI pass.
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"
export WALLPAPER_E2E_GEOMETRY_REFERENCE=$work/geometry-96.txt
for dpi in 144 168 192; do
    set_dpi $dpi
    run_driver "$dpi DPI ($((dpi * 100 / 96)) %), $WALLPAPER_E2E_SCREEN" 60 'WindowGeometry.*' "$@"
done
stop_screen
start_screen 1366x768
set_dpi 120
run_driver "120 DPI (125 %), 1366x768" 60 'WindowGeometry.*' "$@"

exit $status
