#!/usr/bin/env bash
# Builds the Windows program and runs it under Wine, in a Wine virtual desktop
# of 1600x900 on the current display, or on a virtual screen (Xvfb) when there
# is no DISPLAY. Runs until Ctrl+C.
#
#   scripts/run.sh [--pictures DIR]  the program built for the picture service
#                                on this machine (nginx, scripts/serve-pictures.sh,
#                                localhost:47818 and 47819)
#   scripts/run.sh --release-hosts the program as the `windows` preset builds it
#
# Pictures come from DIR (folders yingshi/, suiji/, nvsheng/, fengjing/,
# erciyuan/) or from the starter set (scripts/make-starter-pictures.sh) made
# once in build/run/pictures. Everything it makes lives under build/run/: its
# builds, its Wine prefix, its pictures and the folder that stands for drive
# D:. The demo is scripts/demo.sh, the window's pictures scripts/screenshot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

usage() {
    sed -n '6,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
mode=run
source_pictures=""
while [ $# -gt 0 ]; do
    case "$1" in
        --release-hosts) mode=release-hosts ;;
        # Kept for those used to them: each has a script of its own now.
        --demo) shift && exec scripts/demo.sh "$@" ;;
        --window-png) exec scripts/screenshot.sh ;;
        --pictures)
            [ $# -ge 2 ] && [ -d "$2" ] || {
                echo "run.sh: --pictures needs a folder" >&2
                exit 2
            }
            source_pictures=$(cd "$2" && pwd)
            shift
            ;;
        *) usage ;;
    esac
    shift
done

scripts/install-deps.sh --run
# Only the prefix made here is used, and ended on exit.
unset WINEPREFIX

mkdir -p build/run
log=$root/build/run/$mode.log
: >"$log"
# shellcheck source=scripts/run-steps.sh
. "$root/scripts/run-steps.sh"
end_runs_on_exit

# Waits for the program to end: until Ctrl+C, as it runs on with its window
# closed. An end on its own is reported with its exit code, a failure as one.
wait_for_end() {
    local code=0
    say "Ctrl+C ends it (closing its window alone does not: the switching goes on)"
    wait "$program_pid" || code=$?
    program_pid=
    if [ "$code" != 0 ]; then
        program_failed "$code"
        exit 1
    fi
    say "the program ended by itself (exit code 0)"
}

ready() {
    say "the program runs (ready after $((SECONDS - started)) s); pictures land in $pictures"
    if [ -n "$xvfb_pid" ]; then
        say "to look: DISPLAY=$DISPLAY import -window root shot.png"
    fi
}

if [ "$mode" = run ]; then
    http_port=47818 https_port=47819 dir=$out/windows-local
    build windows "$dir" "wallpaper-switcher trust_root_ca" \
        -DWALLPAPER_HOST_A="localhost:$http_port" -DWALLPAPER_HOST_B="localhost:$http_port" \
        -DWALLPAPER_HOST_C="localhost:$https_port"
    prepare_pictures "$source_pictures"
    start_service "$http_port" "$https_port"
    prepare_prefix "$out/prefix" "$out/d"
    trust_service_ca "$dir/tests/trust_root_ca.exe"
    exe=$dir/window/wallpaper-switcher.exe
else
    build windows "$out/windows" wallpaper-switcher -DBUILD_TESTING=OFF
    prepare_prefix "$out/prefix" "$out/d"
    exe=$out/windows/window/wallpaper-switcher.exe
fi
use_display no
start_program "$exe" wallpaper
wait_for_window
# Wine's virtual desktop paints each new wallpaper over the control window
# until X exposes it again: brought back after every change.
keep_windows_shown wallpaper "$pictures"
ready
wait_for_end
