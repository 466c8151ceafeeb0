#!/usr/bin/env bash
# Builds the Windows program and runs it under Wine, in a Wine virtual desktop
# of 1600x900 on the current display, or on a virtual screen (Xvfb) when there
# is no DISPLAY.
#
#   scripts/run.sh [--pictures DIR]  the program built for the picture service
#                                on this machine (nginx, scripts/serve-pictures.sh,
#                                localhost:47818 and 47819); runs until Ctrl+C
#   scripts/run.sh --release-hosts the program as the `windows` preset builds it
#   scripts/run.sh --demo [--pictures DIR]
#                                the `windows-loopback` build against the same
#                                service; screenshots in demo-out/, then it stops
#   scripts/run.sh --window-png  writes docs/window.png and docs/window-150.png
#                                (scripts/screenshot.sh)
#
# Pictures come from DIR (folders yingshi/, suiji/, nvsheng/, fengjing/,
# erciyuan/) or from a starter set made once in build/run/pictures.
# Everything it makes lives under build/run/: its builds, its Wine prefixes,
# its pictures and the folders that stand for drive D:.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

mode=run
source_pictures=""
while [ $# -gt 0 ]; do
    case "$1" in
        --demo) mode=demo ;;
        --release-hosts) mode=release-hosts ;;
        --window-png) mode="window-png" ;;
        --pictures)
            [ $# -ge 2 ] && [ -d "$2" ] || {
                echo "run.sh: --pictures needs a folder" >&2
                exit 2
            }
            source_pictures=$(cd "$2" && pwd)
            shift
            ;;
        *)
            sed -n '6,14p' "$0" | sed 's/^# \{0,1\}//' >&2
            exit 2
            ;;
    esac
    shift
done

scripts/install-deps.sh
# Only the prefixes made here are used, and ended on exit.
unset WINEPREFIX

out=$root/build/run
mkdir -p "$out"
log=$out/$mode.log
: >"$log"

service_pid=
xvfb_pid=
program_pid=
cleanup() {
    set +e
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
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
    start_xvfb 1600x900 "$log"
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

# ---- pictures ----

font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
# The category folders and their labels.
categories=(yingshi suiji nvsheng fengjing erciyuan)
declare -A label=([yingshi]=影视 [suiji]=随机 [nvsheng]=女神 [fengjing]=风景 [erciyuan]=二次元)

# mark <source> <out> <category> <width> <height>: the picture filled into
# width x height, with the category's name written across its lower part
# (within the top 900 rows: Wine's 1600x900 desktop shows a larger picture
# from its top left corner).
mark() {
    convert "$1[0]" -resize "$4x$5^" -gravity center -extent "$4x$5" \
        -gravity south -font "$font" -pointsize 72 -fill white -stroke black -strokewidth 3 \
        -annotate "+0+$(($5 > 900 ? $5 - 900 + 80 : 80))" "${label[$3]}  $3" -quality 90 "$2"
}

# A starter set in $1, made once: photos from Debian's mate-backgrounds where
# they fit (landscapes for 风景 and the random photos of 随机), pictures made
# here for the rest.
make_starter_set() {
    local dir=$1 nature=/usr/share/backgrounds/mate/nature
    [ -f "$dir/.made" ] && return
    if [ ! -d "$nature" ]; then
        say "installing mate-backgrounds (free photos for the starter pictures)"
        # Offline, or without the package, the photos are made here too.
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            mate-backgrounds >>"$log" 2>&1 || say "mate-backgrounds not available; making all pictures"
    fi
    say "making the starter pictures in ${dir#"$root"/} (once)"
    rm -rf "$dir"
    mkdir -p "${categories[@]/#/$dir/}"
    local n photo
    if [ -d "$nature" ]; then
        for photo in Aqua Dune GreenMeadow Storm Wood YellowFlower; do
            if [ -f "$nature/$photo.jpg" ]; then
                mark "$nature/$photo.jpg" "$dir/fengjing/$photo.jpg" fengjing 1600 900
            fi
        done
        for photo in nature/Blinds nature/RainDrops nature/TwoWings nature/Garden abstract/Elephants; do
            if [ -f "/usr/share/backgrounds/mate/$photo.jpg" ]; then
                mark "/usr/share/backgrounds/mate/$photo.jpg" "$dir/suiji/${photo#*/}.jpg" suiji 1920 1080
            fi
        done
    fi
    local -a stills=(navy-gold darkred-black teal-purple) portraits=(plum salmon orchid)
    for n in 1 2 3; do
        # 影视: a film still, letterboxed.
        convert -size 1600x900 "gradient:${stills[$((n - 1))]}" -fill black \
            -draw "rectangle 0,0 1600,110" -draw "rectangle 0,790 1600,900" "$out/still.png"
        mark "$out/still.png" "$dir/yingshi/still-$n.jpg" yingshi 1600 900
        # 女神: a soft portrait backdrop.
        convert -size 1600x900 "radial-gradient:pink-${portraits[$((n - 1))]}" "$out/portrait.png"
        mark "$out/portrait.png" "$dir/nvsheng/portrait-$n.jpg" nvsheng 1600 900
        # 二次元: bright colour fields.
        convert -size 400x225 -seed "$n" plasma:fractal -blur 0x2 "$out/anime.png"
        mark "$out/anime.png" "$dir/erciyuan/art-$n.png" erciyuan 1600 900
        [ "$(find "$dir/fengjing" -type f | wc -l)" -ge 3 ] || {
            convert -size 1600x900 gradient:skyblue-darkgreen "$out/land.png"
            mark "$out/land.png" "$dir/fengjing/land-$n.jpg" fengjing 1600 900
        }
        [ "$(find "$dir/suiji" -type f | wc -l)" -ge 3 ] || {
            convert -size 1920x1080 -seed "$((n + 10))" plasma:tan-grey "$out/photo.png"
            mark "$out/photo.png" "$dir/suiji/photo-$n.jpg" suiji 1920 1080
        }
    done
    rm -f "$out"/still.png "$out"/portrait.png "$out"/anime.png "$out"/land.png "$out"/photo.png
    touch "$dir/.made"
}

# bmp_copies <pictures> <copies>: Wine's desktop draws only BMP wallpapers, so
# the service the program uses here holds BMP copies: 随机's exactly 1920x1080
# (host B sends such a photo as it is), the others at most 1920x1080.
bmp_copies() {
    local from=$1 to=$2 category file name copy made=0
    for category in "${categories[@]}"; do
        mkdir -p "$to/$category"
        # Copies whose picture is gone go too.
        for copy in "$to/$category"/*.bmp; do
            [ -e "$copy" ] || continue
            name=$(basename "$copy" .bmp)
            [ -f "$from/$category/$name" ] || rm -f "$copy"
        done
        [ -d "$from/$category" ] || continue
        for file in "$from/$category"/*; do
            name=$(basename "$file")
            [ -f "$file" ] && [[ ${name,,} =~ \.(jpe?g|png|gif|bmp)$ ]] || continue
            copy=$to/$category/$name.bmp
            [ "$copy" -nt "$file" ] && continue
            if [ "$category" = suiji ]; then
                convert "$file[0]" -resize '1920x1080^' -gravity center -extent 1920x1080 "BMP3:$copy"
            else
                convert "$file[0]" -resize '1920x1080>' "BMP3:$copy"
            fi
            made=$((made + 1))
        done
    done
    [ "$made" = 0 ] || say "made $made BMP copies in ${to#"$root"/}"
}

# Pictures for this run, as BMP copies in build/run/pictures-bmp.
prepare_pictures() {
    local from=$source_pictures
    if [ -z "$from" ]; then
        from=$out/pictures
        make_starter_set "$from"
    fi
    say "pictures from $from"
    bmp_copies "$from" "$out/pictures-bmp"
}

# ---- the picture service ----

# start_service <http port> <https port>: scripts/serve-pictures.sh on
# loopback, host C's certificate from a CA of this machine's own (kept, so the
# prefix keeps trusting it).
start_service() {
    local http_port=$1 https_port=$2 pki=$out/service-pki
    scripts/local-ca.sh "$pki" >>"$log"
    scripts/serve-pictures.sh --pictures "$out/pictures-bmp" --address 127.0.0.1 \
        --http-port "$http_port" --https-port "$https_port" \
        --cert "$pki/localhost.pem" --key "$pki/localhost.key" >>"$log" 2>&1 &
    service_pid=$!
    for _ in $(seq 100); do
        kill -0 "$service_pid" 2>/dev/null || break
        if curl -s -o /dev/null "http://127.0.0.1:$http_port/" &&
            curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$https_port/"; then
            say "picture service (nginx) on localhost:$http_port (http) and localhost:$https_port (https); its log: $log"
            return
        fi
        sleep 0.1
    done
    echo "the picture service did not start on ports $http_port and $https_port" \
        "(in use by another run?):" >&2
    tail -n 5 "$log" >&2
    exit 1
}

# trust_service_ca <trust_root_ca.exe>: the prefix trusts the service's CA.
trust_service_ca() {
    local trusted=$WINEPREFIX/.trusted-ca fingerprint
    fingerprint=$(sha256sum <"$out/service-pki/ca.der")
    if [ "$(cat "$trusted" 2>/dev/null)" != "$fingerprint" ]; then
        say "adding the service's CA to the prefix's trusted roots"
        DISPLAY="" wine "$1" "$(windows_path "$out/service-pki/ca.der")" >>"$log" 2>&1
        wineserver -w
        echo "$fingerprint" >"$trusted"
    fi
}

# ---- the runs ----

wait_for_end() {
    say "Ctrl+C ends it (closing its window alone does not: the switching goes on)"
    wait "$program_pid" || true
    program_pid=
    say "the program ended"
}

run_local() {
    local http_port=47818 https_port=47819 dir=$out/windows-local
    build windows "$dir" "wallpaper-switcher trust_root_ca" \
        -DWALLPAPER_HOST_A="localhost:$http_port" -DWALLPAPER_HOST_B="localhost:$http_port" \
        -DWALLPAPER_HOST_C="localhost:$https_port"
    prepare_pictures
    start_service "$http_port" "$https_port"
    prepare_prefix "$out/prefix" "$out/d"
    trust_service_ca "$dir/tests/trust_root_ca.exe"
    use_display no
    start_program "$dir/window/wallpaper-switcher.exe" wallpaper
    wait_for_window
    say "the program runs (ready after $((SECONDS - started)) s); pictures land in $pictures"
    if [ -n "$xvfb_pid" ]; then
        say "to look: DISPLAY=$DISPLAY import -window root shot.png"
    fi
    wait_for_end
}

run_release_hosts() {
    build windows "$out/windows" wallpaper-switcher -DBUILD_TESTING=OFF
    prepare_prefix "$out/prefix" "$out/d"
    use_display no
    start_program "$out/windows/window/wallpaper-switcher.exe" wallpaper
    wait_for_window
    say "the program runs (ready after $((SECONDS - started)) s); pictures land in $pictures"
    if [ -n "$xvfb_pid" ]; then
        say "to look: DISPLAY=$DISPLAY import -window root shot.png"
    fi
    wait_for_end
}

# press <x> <y>: a click at that point of the control window's client area
# (218x55, below Wine's caption, inside its frame).
press() {
    local width height x y border
    IFS='x+' read -r width height x y <<<"$(window_rect)"
    border=$(((width - 218) / 2))
    xdotool mousemove --sync $((x + border + $1)) $((y + height - border - 55 + $2)) click 1
}

# shot <n>: demo-out/shot-<n>.png, taken again while the wallpaper covers the
# control window.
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

run_demo() {
    local dir=$out/windows-loopback cache http_port https_port
    build windows-loopback "$dir" "wallpaper-switcher trust_root_ca"
    # The service listens on the ports the build's hosts name.
    cache=$dir/CMakeCache.txt
    http_port=$(sed -n 's/^WALLPAPER_HOST_A:STRING=localhost:\([0-9]*\)$/\1/p' "$cache")
    https_port=$(sed -n 's/^WALLPAPER_HOST_C:STRING=localhost:\([0-9]*\)$/\1/p' "$cache")
    prepare_pictures
    start_service "$http_port" "$https_port"
    prepare_prefix "$out/demo-prefix" "$out/demo-d"
    trust_service_ca "$dir/tests/trust_root_ca.exe"

    # A screen of its own: the demo clicks the window's buttons.
    use_display yes
    rm -rf demo-out
    mkdir -p demo-out
    start_program "$dir/window/wallpaper-switcher.exe" demo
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
    local n=2 category
    for category in yingshi suiji nvsheng fengjing; do
        press 25 12
        sleep 7
        press 110 12
        sleep 2
        demo_shot "$n" "${label[$category]} $category"
        n=$((n + 1))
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
    run) run_local ;;
    release-hosts) run_release_hosts ;;
    demo) run_demo ;;
    window-png) write_window_png ;;
esac
