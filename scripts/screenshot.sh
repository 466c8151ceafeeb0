#!/usr/bin/env bash
# Writes docs/window.png (at 100 %) and docs/window-150.png (at 150 %, 144 DPI):
# the control window as it shows under Wine, on a virtual screen, with a margin
# of the desktop around it. Uses the prefix of scripts/run.sh
# (build/run/prefix) and leaves it at 100 %, also when stopped with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
unset WINEPREFIX
mkdir -p build/run
log=$root/build/run/window-png.log
: >"$log"
# shellcheck source=scripts/run-steps.sh
. "$root/scripts/run-steps.sh"
end_runs_on_exit

# shoot_window <dpi> <png>: the control window at that scale, with a margin of
# the desktop around it; then the program and Wine end.
shoot_window() {
    local dpi=$1 png=$2 width height x y margin=16
    set_dpi "$dpi"
    start_program "$out/windows/window/wallpaper-switcher.exe" window
    wait_for_window
    IFS='x+' read -r width height x y <<<"$(window_rect)"
    shoot window "$out/window-full.png"
    width=$((width + 2 * margin)) height=$((height + 2 * margin))
    x=$((x > margin ? x - margin : 0)) y=$((y > margin ? y - margin : 0))
    mkdir -p "$(dirname "$png")"
    convert "$out/window-full.png" -crop "${width}x$height+$x+$y" +repage "$png"
    say "wrote $png (${width}x$height, $dpi DPI)"
    timeout 30 wineserver -k 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
}

build windows "$out/windows" wallpaper-switcher -DBUILD_TESTING=OFF
prepare_prefix "$out/prefix" "$out/d"
use_display yes
shoot_window 96 docs/window.png
shoot_window 144 docs/window-150.png
# The prefix is also the one scripts/run.sh runs the program in.
set_dpi 96
