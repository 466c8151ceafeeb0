#!/usr/bin/env bash
# The offline demo: builds the program's copy whose hosts are on this machine
# (preset `windows`, target loopback_program), serves the pictures on the ports
# its hosts name (scripts/serve-pictures.sh), runs it
# under Wine on a virtual screen of its own, clicks through every category and
# writes demo-out/shot-1.png to shot-5.png; then everything ends.
#
#   scripts/demo.sh [--pictures DIR]
#
# Pictures come from DIR (folders yingshi/, suiji/, nvsheng/, fengjing/,
# erciyuan/) or from the starter set (scripts/make-starter-pictures.sh) in
# build/run/pictures. Its Wine prefix is build/run/demo-prefix; what the steps
# print goes to build/run/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

source_pictures=""
while [ $# -gt 0 ]; do
    case "$1" in
        --pictures)
            [ $# -ge 2 ] && [ -d "$2" ] || {
                echo "demo.sh: --pictures needs a folder" >&2
                exit 2
            }
            source_pictures=$(cd "$2" && pwd)
            shift
            ;;
        *)
            sed -n '7p' "$0" | sed 's/^# \{0,1\}//' >&2
            exit 2
            ;;
    esac
    shift
done

scripts/install-deps.sh
unset WINEPREFIX
mkdir -p build/run
log=$root/build/run/demo.log
: >"$log"
# shellcheck source=scripts/run-steps.sh
. "$root/scripts/run-steps.sh"
end_runs_on_exit

declare -A label=([yingshi]=影视 [suiji]=随机 [nvsheng]=女神 [fengjing]=风景 [erciyuan]=二次元)

# press <x> <y>: a click at that point of the control window's client area
# (218x55, below Wine's caption, inside its frame).
press() {
    local width height x y border
    IFS='x+' read -r width height x y <<<"$(window_rect)"
    border=$(((width - 218) / 2))
    timeout 10 xdotool mousemove --sync $((x + border + $1)) $((y + height - border - 55 + $2)) click 1
}

# demo_shot <n> <what>: demo-out/shot-<n>.png, taken again while the wallpaper
# covers the control window.
demo_shot() {
    local rect width height differing
    rect=$(window_rect)
    IFS='x+' read -r width height _ <<<"$rect"
    for _ in 1 2 3; do
        shoot demo "demo-out/shot-$1.png"
        convert "demo-out/shot-$1.png" -crop "$rect" +repage "$out/window-shot.png"
        differing=$(compare -metric AE -fuzz 10% "$out/window-expected.png" \
            "$out/window-shot.png" null: 2>&1) || true
        differing=${differing%%[!0-9]*}
        # A blinking caret and a pressed button's focus frame may differ.
        if [ -n "$differing" ] && [ "$differing" -lt $((width * height / 10)) ]; then
            say "demo-out/shot-$1.png: $2"
            return
        fi
        sleep 1
    done
    say "demo-out/shot-$1.png: $2 (the control window is covered on it)"
}

dir=$out/windows
build windows "$dir" "loopback_program trust_root_ca"
# The service listens on the ports the copy's hosts name.
cache=$dir/CMakeCache.txt
http_port=$(sed -n 's/^WALLPAPER_LOOPBACK_HTTP_PORT:STRING=\([0-9]*\)$/\1/p' "$cache")
https_port=$(sed -n 's/^WALLPAPER_LOOPBACK_HTTPS_PORT:STRING=\([0-9]*\)$/\1/p' "$cache")
prepare_pictures "$source_pictures"
start_service "$http_port" "$https_port"
prepare_prefix "$out/demo-prefix" "$out/demo-d"
trust_service_ca "$dir/tests/trust_root_ca.exe"

# A screen of its own: the demo clicks the window's buttons.
use_display yes
rm -rf demo-out
mkdir -p demo-out
start_program "$dir/tests/e2e/loopback_program/wallpaper-switcher.exe" demo
wait_for_window
say "the program runs (ready after $((SECONDS - started)) s); a picture every 6 s"
# The window before any wallpaper, to check each shot against.
shoot demo "$out/demo-start.png"
convert "$out/demo-start.png" -crop "$(window_rect)" +repage "$out/window-expected.png"
# Category 5 at start-up: the cycle saves a picture, waits 0.1 min, shows it.
sleep 7
demo_shot 1 "二次元 erciyuan (the start-up category)"
# Then each category in turn: " 换一类 ", a wait for the cycle to fetch from
# it, and "下一张>>" to show one at once.
n=2
for category in yingshi suiji nvsheng fengjing; do
    press 25 12
    sleep 7
    press 110 12
    sleep 2
    demo_shot "$n" "${label[$category]} $category"
    n=$((n + 1))
done
# The program must still be running: a crash on the way is a failed demo.
if ! kill -0 "$program_pid" 2>/dev/null; then
    code=0
    wait "$program_pid" || code=$?
    program_pid=
    program_failed "$code"
    exit 1
fi
say "done; the last picture is $pictures"
