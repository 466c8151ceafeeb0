#!/usr/bin/env bash
# Writes docs/installer-*.png: the installer's pages and the uninstaller's
# first page as they show under Wine, in Chinese (LANG=zh_CN.UTF-8) and, for
# the options page, in English (LANG=C.UTF-8). Builds the installer first
# (preset windows, target installer). Runs on a virtual screen of its own, in
# the Wine prefix build/installer-shots/prefix; its log is
# build/installer-shots/shots.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wine-prefix.sh

work=$PWD/build/installer-shots
mkdir -p "$work"
log=$work/shots.log
: >"$log"
echo "building the installer (log: $log)"
cmake --preset windows >>"$log" 2>&1
cmake --build --preset windows --target installer >>"$log" 2>&1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
installer=$PWD/build/windows/wallpaper_switcher-$version-win64-setup.exe

export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
xvfb_pid=
cleanup() {
    set +e
    wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_xvfb 1024x768 "$log"
echo "Xvfb on DISPLAY=$DISPLAY, Wine prefix $WINEPREFIX"
prepare_wine_prefix "$log"
mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

# The visible top-level window whose title matches $1, once it has settled.
wait_window() {
    local window=""
    for _ in $(seq 60); do
        window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) && [ -n "$window" ] && break
        sleep 0.5
    done
    [ -n "$window" ] || { echo "no window titled $1" >&2; exit 1; }
    sleep 1.5
    echo "$window"
}
shoot() { # shoot <window> <name>
    import -window "$1" "docs/$2.png"
    echo "docs/$2.png"
}
next() { # presses the focused button (Next, Install, Finish) of <window>
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key --window "$1" Return
    sleep 1.5
}

# Chinese: every page, then the uninstaller's confirmation.
export LANG=zh_CN.UTF-8
wine "$installer" >>"$log" 2>&1 &
window=$(wait_window '^壁纸切换 安装')
shoot "$window" installer-welcome
next "$window"
shoot "$window" installer-directory
next "$window"
shoot "$window" installer-options
next "$window"
sleep 2
shoot "$window" installer-finish
# Finish starts the program ("start it now" is ticked): end it.
next "$window"
sleep 2
wineserver -k || true

wine "$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/Programs/wallpaper-switcher/uninstall.exe" >>"$log" 2>&1 &
window=$(wait_window '^壁纸切换 卸载')
shoot "$window" uninstaller-confirm
next "$window"
sleep 3
wineserver -k || true

# English: the options page.
export LANG=C.UTF-8
wine "$installer" >>"$log" 2>&1 &
window=$(wait_window ' Setup')
next "$window"
next "$window"
shoot "$window" installer-options-en
echo "done"
