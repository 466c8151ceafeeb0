#!/usr/bin/env bash
# Builds the Windows program and runs it under Wine, in a Wine virtual desktop
# of 1600x900 on the current display, or on a virtual screen (Xvfb) when there
# is no DISPLAY.
#
#   scripts/run.sh               the program as the `windows` preset builds it;
#                                runs until it ends or Ctrl+C
#   scripts/run.sh --demo        offline: the program of the `windows-loopback`
#                                preset against the loopback picture server;
#                                screenshots in demo-out/, then it stops
#   scripts/run.sh --window-png  writes docs/window.png and docs/window-150.png
#                                (scripts/screenshot.sh)
#
# Everything it makes lives under build/run/: its builds, its Wine prefixes
# and the folders that stand for drive D:.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

mode=run
case "${1:-}" in
    "") ;;
    --demo) mode=demo ;;
    --window-png) mode="window-png" ;;
    *)
        sed -n '6,12p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
esac

scripts/install-deps.sh
# Only the prefixes made here are used, and ended on exit.
unset WINEPREFIX

out=$root/build/run
mkdir -p "$out"
log=$out/$mode.log
: >"$log"

server_pid=
xvfb_pid=
program_pid=
cleanup() {
    set +e
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'echo; echo "Stopping."; exit 130' INT TERM

say() { echo "run.sh: $*"; }
# shellcheck source=scripts/wine-prefix.sh
. "$root/scripts/wine-prefix.sh"

# build <preset> <build dir> <targets> [cmake options...]
build() {
    local preset=$1 dir=$2 targets=$3
    shift 3
    say "building $targets (preset $preset) in ${dir#"$root"/}"
    cmake --preset "$preset" -B "$dir" "$@" >>"$log" 2>&1 || {
        cat "$log" >&2
        exit 1
    }
    # shellcheck disable=SC2086 # several targets
    cmake --build "$dir" -j "$(nproc)" --target $targets
}

# The virtual desktop is 1600x900 and the control window sits at (1300, 20).
use_display() {
    local own=$1
    if [ "$own" = no ] && [ -n "${DISPLAY:-}" ]; then
        say "using DISPLAY=$DISPLAY"
        return
    fi
    # Xvfb picks a free display number itself and reports it on fd 3.
    Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$out/display" 2>>"$log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$out/display" ] && break
        sleep 0.1
    done
    [ -s "$out/display" ] || {
        echo "Xvfb did not start; see $log" >&2
        exit 1
    }
    DISPLAY=:$(head -n1 "$out/display")
    export DISPLAY
    say "started a virtual screen: Xvfb on DISPLAY=$DISPLAY"
}

# prepare_prefix <prefix> <folder for drive D:>
prepare_prefix() {
    export WINEPREFIX=$1 WINEDEBUG=-all
    # Wine shows Chinese, and names the folder D:\壁纸, only with this locale.
    export LANG=zh_CN.UTF-8
    unset LC_ALL
    if [ ! -f "$WINEPREFIX/.made" ]; then say "making the Wine prefix ${WINEPREFIX#"$root"/} (once)"; fi
    prepare_wine_prefix "$log"
    # A fresh prefix has no drive D:; one mapped by the user stays as it is.
    local d_link=$WINEPREFIX/dosdevices/d:
    if [ ! -L "$d_link" ] && [ ! -e "$d_link" ]; then ln -s "$2" "$d_link"; fi
    [ "$(readlink "$d_link")" = "$2" ] && mkdir -p "$2"
    pictures="$(readlink -f "$d_link")/壁纸/img.jpg"
}

# start_program <exe> <desktop name>
start_program() {
    wine explorer "/desktop=$2,1600x900" "$(windows_path "$1")" >>"$log" 2>&1 &
    program_pid=$!
}

# shoot <desktop name> <png>: the Wine desktop is an X window of its own.
shoot() {
    local desktop
    desktop=$(xdotool search --name "^$1 - Wine desktop\$" 2>/dev/null | head -n1) || true
    if [ -z "$desktop" ]; then
        echo "the Wine desktop '$1' is gone" >&2
        return 1
    fi
    # Wine's virtual desktop paints a new wallpaper over the windows on it, on
    # screen only; they show again once X exposes them, as here.
    xdotool windowunmap --sync "$desktop" windowmap --sync "$desktop"
    sleep 0.3
    import -window "$desktop" "$2" 2>>"$log"
}

# Waits until the control window shows: its X window exists and has been mapped.
wait_for_window() {
    for _ in $(seq 600); do
        kill -0 "$program_pid" 2>/dev/null || {
            echo "the program ended early; see $log" >&2
            exit 1
        }
        xdotool search --onlyvisible --name '^壁纸切' >/dev/null 2>&1 && {
            # Wine paints the controls after it maps the window.
            sleep 1
            return
        }
        sleep 0.1
    done
    echo "the control window did not appear within 60 s; see $log" >&2
    exit 1
}

# The control window's place on the desktop, as WIDTHxHEIGHT+X+Y.
window_rect() {
    local window
    window=$(xdotool search --onlyvisible --name '^壁纸切' | head -n1)
    xwininfo -id "$window" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
        /Width:/ {w = $2} /Height:/ {h = $2} END {printf "%dx%d+%d+%d\n", w, h, x, y}'
}

run_program() {
    build windows "$out/windows" wallpaper-switcher -DBUILD_TESTING=OFF
    prepare_prefix "$out/prefix" "$out/d"
    use_display no
    start_program "$out/windows/window/wallpaper-switcher.exe" wallpaper
    wait_for_window
    say "the program runs (ready after $((SECONDS - started)) s); pictures land in $pictures"
    if [ -n "$xvfb_pid" ]; then
        say "to look: DISPLAY=$DISPLAY import -window root shot.png"
    fi
    say "Ctrl+C ends it (closing its window alone does not: the switching goes on)"
    wait "$program_pid" || true
    program_pid=
    say "the program ended"
}

run_demo() {
    build linux "$out/linux" picture_server
    local server=$out/linux/tests/picture_server
    build windows-loopback "$out/windows-loopback" "wallpaper-switcher trust_root_ca" \
        -DPICTURE_SERVER_EXECUTABLE="$server"
    # The server listens on the ports the build's hosts name.
    local cache=$out/windows-loopback/CMakeCache.txt http_port https_port
    http_port=$(sed -n 's/^WALLPAPER_HOST_A:STRING=localhost:\([0-9]*\)$/\1/p' "$cache")
    https_port=$(sed -n 's/^WALLPAPER_HOST_C:STRING=localhost:\([0-9]*\)$/\1/p' "$cache")

    # The certificates are kept across runs, so the prefix keeps trusting them.
    local pki=$out/demo-pki
    rm -f "$out/server-ready"
    "$server" --pki-dir "$pki" --http-port "$http_port" --https-port "$https_port" \
        --width 1600 --height 900 --ready-file "$out/server-ready" >>"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        [ -s "$out/server-ready" ] && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$out/server-ready" ] || {
        echo "the picture server did not start on ports $http_port and $https_port" \
            "(in use by another run?):" >&2
        tail -n 5 "$log" >&2
        exit 1
    }
    say "picture server on localhost:$http_port (http) and localhost:$https_port (https)"

    prepare_prefix "$out/demo-prefix" "$out/demo-d"
    local trusted=$WINEPREFIX/.trusted-ca fingerprint
    fingerprint=$(sha256sum <"$pki/ca.der")
    if [ "$(cat "$trusted" 2>/dev/null)" != "$fingerprint" ]; then
        say "adding the server's CA to the prefix's trusted roots"
        DISPLAY="" wine "$out/windows-loopback/tests/trust_root_ca.exe" \
            "$(windows_path "$pki/ca.der")"
        wineserver -w
        echo "$fingerprint" >"$trusted"
    fi

    use_display no
    rm -rf demo-out
    mkdir -p demo-out
    start_program "$out/windows-loopback/window/wallpaper-switcher.exe" demo
    wait_for_window
    say "the program runs (ready after $((SECONDS - started)) s); a picture every 6 s"
    # The window before any wallpaper, to check each shot against.
    local rect width height differing shown
    rect=$(window_rect)
    IFS='x+' read -r width height _ <<<"$rect"
    shoot demo "$out/demo-start.png"
    convert "$out/demo-start.png" -crop "$rect" +repage "$out/window-expected.png"
    # The program saves a picture, waits the interval (0.1 min), then shows it.
    for n in 1 2 3 4 5 6; do
        sleep 7
        # A wallpaper change between the refresh and the shot covers the
        # window again: then the shot is taken once more.
        shown=no
        for _ in 1 2 3; do
            shoot demo "demo-out/shot-$n.png"
            convert "demo-out/shot-$n.png" -crop "$rect" +repage "$out/window-shot.png"
            differing=$(compare -metric AE -fuzz 10% "$out/window-expected.png" \
                "$out/window-shot.png" null: 2>&1) || true
            differing=${differing%%[!0-9]*}
            # A blinking caret may differ.
            if [ -n "$differing" ] && [ "$differing" -lt $((width * height / 100)) ]; then
                shown=yes
                break
            fi
            sleep 1
        done
        if [ "$shown" = yes ]; then
            say "demo-out/shot-$n.png"
        else
            say "demo-out/shot-$n.png (the control window is covered on it)"
        fi
    done
    say "done; the last picture is $pictures"
}

# shoot_window <dpi> <png>: the control window at that scale, with a margin of
# the desktop around it; then the program and Wine end.
shoot_window() {
    local dpi=$1 png=$2 width height x y margin=16
    set_wine_dpi "$dpi" "$log"
    start_program "$out/windows/window/wallpaper-switcher.exe" window
    wait_for_window
    IFS='x+' read -r width height x y <<<"$(window_rect)"
    shoot window "$out/window-full.png"
    width=$((width + 2 * margin)) height=$((height + 2 * margin))
    x=$((x > margin ? x - margin : 0)) y=$((y > margin ? y - margin : 0))
    mkdir -p "$(dirname "$png")"
    convert "$out/window-full.png" -crop "${width}x$height+$x+$y" +repage "$png"
    say "wrote $png (${width}x$height, $dpi DPI)"
    wineserver -k 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
}

write_window_png() {
    build windows "$out/windows" wallpaper-switcher -DBUILD_TESTING=OFF
    prepare_prefix "$out/prefix" "$out/d"
    use_display yes
    shoot_window 96 docs/window.png
    shoot_window 144 docs/window-150.png
    # The prefix is also the one scripts/run.sh runs the program in.
    set_wine_dpi 96 "$log"
}

case $mode in
    run) run_program ;;
    demo) run_demo ;;
    window-png) write_window_png ;;
esac
