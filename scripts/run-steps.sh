# shellcheck shell=bash
# The steps of running the Windows program under Wine on this machine, shared
# by run.sh, demo.sh and screenshot.sh; source it. The caller sets root (the
# repository) and log (where the steps' output goes), then calls
# end_runs_on_exit. Every wait has a time limit.

out=$root/build/run
# shellcheck source=scripts/wine-prefix.sh
. "$root/scripts/wine-prefix.sh"

say() { echo "${0##*/}: $*"; }

# ---- waits with a time limit ----

# Milliseconds since 1970.
now_ms() {
    local us=${EPOCHREALTIME//[.,]/}
    echo $((us / 1000))
}

# wait_for_http <seconds> <url> [curl options]: true once the URL answers, false
# after <seconds>. No try outlasts the limit, and none takes over 2 s, so a
# port held by something that accepts and never answers cannot hang it.
wait_for_http() {
    local limit=$1 url=$2 deadline left
    shift 2
    deadline=$(($(now_ms) + limit * 1000))
    while :; do
        left=$((deadline - $(now_ms)))
        # (curl takes a limit of 0 for none at all)
        [ "$left" -ge 100 ] || return 1
        [ "$left" -lt 2000 ] || left=2000
        curl -s -o /dev/null --connect-timeout 1 --max-time "$((left / 1000)).$((left % 1000 / 100))" \
            "$@" "$url" && return 0
        sleep 0.2
    done
}

# stop_process <pid>: TERM, and KILL if it is still there after 10 s.
stop_process() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

# ---- ending a run ----

service_pid=
# The copy of the pictures the service serves, when it needs one.
service_copy=
xvfb_pid=
program_pid=
# The DPI this run set in its prefix, when it is not 96 (100 %).
dpi_changed=
end_run() {
    set +e
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    if [ -n "${WINEPREFIX:-}" ]; then
        timeout 30 wineserver -k 2>/dev/null
        if [ -n "$dpi_changed" ]; then
            say "putting the prefix's DPI back to 96 (100 %)"
            set_wine_dpi 96 "$log"
            timeout 30 wineserver -w
        fi
    fi
    stop_process "$service_pid"
    stop_process "$xvfb_pid"
    [ -z "$service_copy" ] || rm -rf "$service_copy"
}
end_runs_on_exit() {
    trap end_run EXIT
    trap 'echo; echo "Stopping."; exit 130' INT TERM
}

# set_dpi <dpi>: the DPI the next program started in the prefix gets; put
# back to 96 when the run ends, however it ends.
set_dpi() {
    [ "$1" = 96 ] && dpi_changed= || dpi_changed=$1
    set_wine_dpi "$1" "$log"
}

# ---- building ----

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

# ---- Wine ----

# The virtual desktop is 1600x900 and the control window sits at (1300, 20).
# use_display yes|no: yes starts a virtual screen (Xvfb) even with a DISPLAY.
use_display() {
    if [ "$1" = no ] && [ -n "${DISPLAY:-}" ]; then
        say "using DISPLAY=$DISPLAY"
        return
    fi
    start_xvfb 1600x900 "$log" || exit 1
    say "started a virtual screen: Xvfb on DISPLAY=$DISPLAY"
}

# prepare_prefix <prefix> <folder for drive D:>; sets `pictures`, the image
# file as seen from Linux.
prepare_prefix() {
    export WINEPREFIX=$1 WINEDEBUG=-all
    # Wine shows Chinese, and names the folder D:\壁纸, only with this locale.
    export LANG=zh_CN.UTF-8
    unset LC_ALL
    if [ ! -f "$WINEPREFIX/.made" ]; then say "making the Wine prefix ${WINEPREFIX#"$root"/} (once)"; fi
    prepare_wine_prefix "$log" || {
        echo "${0##*/}: making the Wine prefix failed or took too long; see $log" >&2
        exit 1
    }
    # A fresh prefix has no drive D:; one mapped by the user stays as it is.
    local d_link=$WINEPREFIX/dosdevices/d:
    if [ ! -L "$d_link" ] && [ ! -e "$d_link" ]; then ln -s "$2" "$d_link"; fi
    [ "$(readlink "$d_link")" = "$2" ] && mkdir -p "$2"
    pictures="$(readlink -f "$d_link")/壁纸/img.jpg"
}

# start_program <exe> <desktop name>: the program in a 1600x900 virtual
# desktop of that name. Wine started on the program itself (not through
# explorer) ends with the program's exit code; a crash ends it at once with
# the exception code's low byte (5 for an access violation) instead of
# waiting on Wine's crash dialog.
start_program() {
    cat >"$WINEPREFIX/run-desktop.reg" <<REG
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]
"Desktop"="$2"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"$2"="1600x900"

[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
    timeout --foreground 60 wine regedit /S "$(windows_path "$WINEPREFIX/run-desktop.reg")" >>"$log" 2>&1
    wine "$(windows_path "$1")" >>"$log" 2>&1 &
    program_pid=$!
}

# program_failed <exit code>: says so, with Wine's lines about a crash.
program_failed() {
    echo "${0##*/}: the program failed with exit code $1; see $log" >&2
    grep -a -m 5 -E '^wine: |Unhandled' "$log" >&2 || true
}

# Waits, at most 60 s, until the control window shows: its X window exists and
# has been mapped.
wait_for_window() {
    local deadline=$((SECONDS + 60)) code
    while [ "$SECONDS" -lt "$deadline" ]; do
        if ! kill -0 "$program_pid" 2>/dev/null; then
            code=0
            wait "$program_pid" || code=$?
            program_pid=
            echo "${0##*/}: the program ended before its window showed" >&2
            program_failed "$code"
            exit 1
        fi
        if timeout 10 xdotool search --onlyvisible --name '^壁纸切' >/dev/null 2>&1; then
            # Wine paints the controls after it maps the window.
            sleep 1
            return
        fi
        sleep 0.1
    done
    echo "${0##*/}: the control window did not appear within 60 s; see $log" >&2
    exit 1
}

# The control window's place on the desktop, as WIDTHxHEIGHT+X+Y.
window_rect() {
    local window
    window=$(timeout 10 xdotool search --onlyvisible --name '^壁纸切' | head -n1)
    xwininfo -id "$window" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
        /Width:/ {w = $2} /Height:/ {h = $2} END {printf "%dx%d+%d+%d\n", w, h, x, y}'
}

# shoot <desktop name> <png>: the Wine desktop is an X window of its own.
shoot() {
    local desktop
    desktop=$(timeout 10 xdotool search --name "^$1 - Wine desktop\$" 2>/dev/null | head -n1) || true
    if [ -z "$desktop" ]; then
        echo "the Wine desktop '$1' is gone" >&2
        return 1
    fi
    # Wine's virtual desktop paints a new wallpaper over the windows on it, on
    # screen only; they show again once X exposes them, as here.
    timeout 10 xdotool windowunmap --sync "$desktop" windowmap --sync "$desktop"
    sleep 0.3
    timeout 30 import -window "$desktop" "$2" 2>>"$log"
}

# ---- pictures and the picture service ----

categories=(yingshi suiji nvsheng fengjing erciyuan)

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
                convert "${file}[0]" -resize '1920x1080^' -gravity center -extent 1920x1080 "BMP3:$copy"
            else
                convert "${file}[0]" -resize '1920x1080>' "BMP3:$copy"
            fi
            made=$((made + 1))
        done
    done
    [ "$made" = 0 ] || say "made $made BMP copies in ${to#"$root"/}"
}

# prepare_pictures [DIR]: the pictures for this run, from DIR or else the
# starter set (scripts/make-starter-pictures.sh, in build/run/pictures), as BMP
# copies in build/run/pictures-bmp.
prepare_pictures() {
    local from=${1:-}
    if [ -z "$from" ]; then
        from=$out/pictures
        "$root/scripts/make-starter-pictures.sh" "$from"
    fi
    say "pictures from $from"
    bmp_copies "$from" "$out/pictures-bmp"
}

# start_service <http port> <https port>: scripts/serve-pictures.sh on
# loopback, host C's certificate from a CA of this machine's own (kept, so the
# prefix keeps trusting it). Waits at most 30 s for it to answer.
start_service() {
    local http_port=$1 https_port=$2 pki=$out/service-pki deadline=$((SECONDS + 30))
    local served=$out/pictures-bmp
    # Started as root, nginx's workers run as nobody, who cannot reach into a
    # clone in a private folder (root's home): they get a copy for this run.
    if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -r "$served" -a -x "$served"; then
        service_copy=$(mktemp -d /tmp/wallpaper-run-pictures.XXXXXX)
        cp -R "$served/." "$service_copy"
        chmod -R a+rX "$service_copy"
        served=$service_copy
        say "the service serves a copy of ${out#"$root"/}/pictures-bmp in $served (nobody cannot read this folder)"
    fi
    "$root/scripts/local-ca.sh" "$pki" >>"$log"
    "$root/scripts/serve-pictures.sh" --pictures "$served" --address 127.0.0.1 \
        --http-port "$http_port" --https-port "$https_port" \
        --cert "$pki/localhost.pem" --key "$pki/localhost.key" >>"$log" 2>&1 &
    service_pid=$!
    while kill -0 "$service_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        if wait_for_http 1 "http://127.0.0.1:$http_port/" &&
            wait_for_http 1 "https://localhost:$https_port/" --cacert "$pki/ca.pem"; then
            say "picture service (nginx) on localhost:$http_port (http) and localhost:$https_port (https); its log: $log"
            return
        fi
    done
    echo "${0##*/}: the picture service did not answer on ports $http_port and $https_port" \
        "within 30 s (in use by another run?):" >&2
    tail -n 5 "$log" >&2
    exit 1
}

# trust_service_ca <trust_root_ca.exe>: the prefix trusts the service's CA.
trust_service_ca() {
    local trusted=$WINEPREFIX/.trusted-ca fingerprint
    fingerprint=$(sha256sum <"$out/service-pki/ca.der")
    if [ "$(cat "$trusted" 2>/dev/null)" != "$fingerprint" ]; then
        say "adding the service's CA to the prefix's trusted roots"
        DISPLAY="" timeout --foreground 120 wine "$1" "$(windows_path "$out/service-pki/ca.der")" \
            >>"$log" 2>&1 || {
            echo "${0##*/}: could not add the CA to the prefix; see $log" >&2
            exit 1
        }
        timeout 60 wineserver -w
        echo "$fingerprint" >"$trusted"
    fi
}
