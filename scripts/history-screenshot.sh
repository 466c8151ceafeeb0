#!/usr/bin/env bash
# Writes docs/history-window.png: the "最近的壁纸" window of the released build
# at 100 %, under Wine on a virtual screen of its own. A portable copy takes
# its pictures from a folder of made-up pictures every 0.6 s, so the history
# fills; then a later start's --history opens the window. There is no window
# manager there, so the window shows without the frame Windows draws.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
. scripts/wine-prefix.sh

out=$root/build/run
mkdir -p "$out"
log=$out/history-window.log
: >"$log"
echo "building the program (preset windows); output in $log"
cmake --preset windows -B "$out/windows" >>"$log" 2>&1
cmake --build "$out/windows" -j "$(nproc)" --target wallpaper-switcher >>"$log" 2>&1

export WINEPREFIX=$out/history-prefix WINEDEBUG=-all LANG=zh_CN.UTF-8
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
set_wine_dpi 96 "$log"
wine_user=${USER:-$(id -un)}
d=$out/history-d
rm -rf "$d"
mkdir -p "$d/便携版" "$d/图片"
ln -sfn "$d" "$WINEPREFIX/dosdevices/d:"
# A fresh history: the cache of this prefix only.
rm -rf "$WINEPREFIX/drive_c/users/$wine_user/AppData/Local/WallpaperSwitcher/history"

# Made-up landscapes: a sky, a sun and hills in different colours.
skies=(skyblue lightsteelblue lightpink khaki paleturquoise thistle)
hills=(seagreen darkolivegreen sienna teal slategray indianred)
for i in "${!skies[@]}"; do
    convert -size 640x400 "gradient:${skies[$i]}-white" \
        -fill gold -draw "circle $((120 + i * 70)),110 $((150 + i * 70)),110" \
        -fill "${hills[$i]}" -draw "ellipse 200,430 330,150 180,360" \
        -draw "ellipse 520,450 300,170 180,360" "BMP3:$d/图片/风景$((i + 1)).bmp"
done
cp "$out/windows/window/wallpaper-switcher.exe" "$d/便携版/"
{
    printf '[switcher]\r\ninterval=0.01\r\n'
    for key in yingshi suiji nvsheng fengjing erciyuan; do
        printf '[%s]\r\nsource=folder\r\nfolder=D:\\图片\r\n' "$key"
    done
} >"$d/便携版/wallpaper-switcher.ini"

exe="D:\\便携版\\wallpaper-switcher.exe"
wine "$exe" >>"$log" 2>&1 &
program_pid=$!
history=$WINEPREFIX/drive_c/users/$wine_user/AppData/Local/WallpaperSwitcher/history/history.json
for _ in $(seq 300); do
    [ -f "$history" ] && [ "$(grep -o '"id"' "$history" | wc -l)" -ge 8 ] && break
    sleep 0.2
done
wine "$exe" --history >>"$log" 2>&1 || true
window=
for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name '^最近的壁纸$' 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "the history window did not open; see $log" >&2; exit 1; }
# The thumbnails are made on a thread of their own.
sleep 3
geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {x = $4}
    /Absolute upper-left Y/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2}
    END {printf "%dx%d+%d+%d\n", w, h, x, y}')
import -window root "$out/history-full.png"
convert "$out/history-full.png" -crop "$geometry" +repage docs/history-window.png
echo "wrote docs/history-window.png ($geometry)"
