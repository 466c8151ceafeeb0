#!/usr/bin/env bash
# Writes docs/source-dialog.png (100 %) and docs/source-dialog-150.png
# (150 %, 144 DPI): the "图片来源" dialog of the released build with its
# built-in sources, opened from the control window's system menu, under Wine
# on a virtual screen of its own. There is no window manager there, so the
# dialog shows without the frame Windows draws around it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
. scripts/wine-prefix.sh

out=$root/build/run
mkdir -p "$out"
log=$out/source-dialog.log
: >"$log"
echo "building the program (preset windows); output in $log"
cmake --preset windows -B "$out/windows" >>"$log" 2>&1
cmake --build "$out/windows" -j "$(nproc)" --target wallpaper-switcher open_sources_dialog >>"$log" 2>&1

export WINEPREFIX=$out/dialog-prefix WINEDEBUG=-all LANG=zh_CN.UTF-8
unset LC_ALL
xvfb_pid=
program_pid=
cleanup() {
    set +e
    wineserver -k 2>/dev/null
    [ -n "$program_pid" ] && wait "$program_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_xvfb 1600x900 "$log"
echo "Xvfb on DISPLAY=$DISPLAY, Wine prefix ${WINEPREFIX#"$root"/}"
prepare_wine_prefix "$log"
mkdir -p "$out/dialog-d"
ln -sfn "$out/dialog-d" "$WINEPREFIX/dosdevices/d:"

# shoot <dpi> <png>: the dialog with the built-in sources.
shoot() {
    local dpi=$1 png=$2 window geometry
    set_wine_dpi "$dpi" "$log"
    wine reg delete 'HKCU\Software\Vemrak' /f >>"$log" 2>&1 || true
    wine "$out/windows/window/wallpaper-switcher.exe" >>"$log" 2>&1 &
    program_pid=$!
    wine "$out/windows/tests/open_sources_dialog.exe" >>"$log" 2>&1 ||
        { echo "the control window did not show; see $log" >&2; exit 1; }
    window=
    for _ in $(seq 150); do
        window=$(xdotool search --onlyvisible --name '^图片来源$' 2>/dev/null | head -n1) || true
        [ -n "$window" ] && break
        sleep 0.2
    done
    [ -n "$window" ] || { echo "the dialog did not open; see $log" >&2; exit 1; }
    sleep 1
    geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {x = $4}
        /Absolute upper-left Y/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2}
        END {printf "%dx%d+%d+%d\n", w, h, x, y}')
    import -window root "$out/dialog-full.png"
    convert "$out/dialog-full.png" -crop "$geometry" +repage "$png"
    echo "wrote $png ($geometry, $dpi DPI)"
    wineserver -k 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
}

shoot 96 docs/source-dialog.png
shoot 144 docs/source-dialog-150.png
