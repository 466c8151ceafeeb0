#!/usr/bin/env bash
# Builds the Linux program and runs it against the picture service on this
# machine (nginx, scripts/serve-pictures.sh, localhost:47828 and 47829), on
# your display, or on a virtual screen (Xvfb) when there is none:
#
#   scripts/run-linux.sh [--pictures DIR] [--virtual]   runs until Ctrl+C
#   scripts/run-linux.sh --screenshot                   writes docs/linux-window.png,
#                                                       docs/linux-sources.png,
#                                                       docs/linux-history.png,
#                                                       docs/linux-busy.png and
#                                                       docs/linux-unknown-desktop.png
#
# Pictures come from DIR (folders yingshi/, suiji/, nvsheng/, fengjing/,
# erciyuan/) or from the starter set made once in build/run/pictures. The
# program reads the service's hosts from a settings file of this run (its
# XDG_CONFIG_HOME is build/run-linux/config), so your own settings stay as
# they are; the wallpaper goes to your desktop, and the pictures to your
# pictures folder's 壁纸.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/run-linux
mode=run
virtual=no
source_pictures=""
while [ $# -gt 0 ]; do
    case "$1" in
        --virtual) virtual=yes ;;
        --screenshot) mode=screenshot virtual=yes ;;
        --pictures)
            [ $# -ge 2 ] && [ -d "$2" ] || { echo "run-linux.sh: --pictures needs a folder" >&2; exit 2; }
            source_pictures=$(cd "$2" && pwd)
            shift
            ;;
        *)
            sed -n '6,10p' "$0" | sed 's/^# \{0,1\}//' >&2
            exit 2
            ;;
    esac
    shift
done

scripts/install-deps.sh
mkdir -p "$out"
log=$out/run.log
: >"$log"
say() { echo "run-linux.sh: $*"; }

service_pid= xvfb_pid= program_pid= wm_pid= bus_pid= stall_pid=
cleanup() {
    set +e
    [ -n "$stall_pid" ] && kill "$stall_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'echo; echo "Stopping."; exit 130' INT TERM

say "building the program (preset linux)"
cmake --preset linux >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
cmake --build --preset linux -j "$(nproc)" --target wallpaper-switcher >>"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; exit 1; }

# ---- pictures: the starter set scripts/run.sh uses too, made once ----
pictures=$source_pictures
if [ -z "$pictures" ]; then
    pictures=$root/build/run/pictures
    scripts/make-starter-pictures.sh "$pictures"
fi

# ---- the service ----
http_port=47828 https_port=47829
scripts/local-ca.sh "$out/pki" >>"$log"
scripts/serve-pictures.sh --pictures "$pictures" --address 127.0.0.1 \
    --http-port "$http_port" --https-port "$https_port" \
    --cert "$out/pki/localhost.pem" --key "$out/pki/localhost.key" >>"$log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
    kill -0 "$service_pid" 2>/dev/null || break
    curl -s -m 2 -o /dev/null "http://127.0.0.1:$http_port/" &&
        curl -s -m 2 -o /dev/null --cacert "$out/pki/ca.pem" "https://localhost:$https_port/" && break
    sleep 0.1
done
kill -0 "$service_pid" 2>/dev/null || { echo "the picture service did not start (ports $http_port/$https_port in use?):" >&2; tail -n 5 "$log" >&2; exit 1; }
say "picture service (nginx) on localhost:$http_port and localhost:$https_port; its log: $log"

config=$out/config
mkdir -p "$config/wallpaper-switcher"
user_dirs=${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs
[ -f "$user_dirs" ] && cp "$user_dirs" "$config/"
printf '[services]\nhost_a=localhost:%s\nhost_b=localhost:%s\nhost_c=localhost:%s\n' \
    "$http_port" "$http_port" "$https_port" >"$config/wallpaper-switcher/wallpaper-switcher.ini"
shown_folder=
if [ "$mode" = screenshot ]; then
    # Each kind of source once, for the dialog's picture. 二次元, the category
    # in force, takes the starter pictures from a folder of its own name (a
    # link to them); the public sources' addresses point at a closed port of
    # this machine, as nothing here may reach them (the dialog does not show
    # these addresses).
    # The dialog shows that folder's path: so that it reads as a user's and not
    # as this clone's, the first program runs in a mount namespace of its own
    # with an empty /home, where /home/小明/图片/动漫 is the link (for root;
    # for other users the link is in build/run-linux and the picture says so).
    if unshare --mount true 2>/dev/null; then
        shown_folder=/home/小明/图片/动漫
    else
        mkdir -p "$out/图片"
        ln -sfn "$pictures/erciyuan" "$out/图片/动漫"
        say "not root: the sources dialog's picture shows the folder under $out"
    fi
    cat >>"$config/wallpaper-switcher/wallpaper-switcher.ini" <<EOF
[yingshi]
source=wallhaven
query=movies
base=http://127.0.0.1:9
[nvsheng]
source=wallhaven
query=women
base=http://127.0.0.1:9
[fengjing]
source=bing
base=http://127.0.0.1:9
[erciyuan]
source=folder
folder=${shown_folder:-$out/图片/动漫}
EOF
fi

# ---- the screen ----
if [ "$virtual" = yes ] || [ -z "${DISPLAY:-}" ]; then
    # shellcheck source=scripts/wine-prefix.sh
    . "$root/scripts/wine-prefix.sh"
    start_xvfb 1600x900 "$log"
    say "started a virtual screen: Xvfb on DISPLAY=$DISPLAY"
    # A plain X screen: the picture goes to the root window.
    unset XDG_CURRENT_DESKTOP WAYLAND_DISPLAY SWAYSOCK
    export XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1
else
    say "using your display (${XDG_CURRENT_DESKTOP:-no desktop named}, DISPLAY=${DISPLAY:-}, WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-})"
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ "$virtual" = yes ]; then
    # A session bus of this run's own (the program keeps one copy per bus).
    read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --nopidfile \
        --print-address=1 --print-pid=1 | paste -s -d ' ')
    export DBUS_SESSION_BUS_ADDRESS
fi
if [ "$mode" = screenshot ] && command -v xfwm4 >/dev/null; then
    # A frame and a compositor, so the window shows as on a desktop.
    xfwm4 --compositor=on >>"$log" 2>&1 &
    wm_pid=$!
    sleep 2
fi

export XDG_CONFIG_HOME=$config WALLPAPER_SWITCHER_EXTRA_CA=$out/pki/ca.pem
if [ "$mode" = screenshot ]; then
    # A history of this run's own, begun afresh (it lives in the cache).
    rm -rf "$out/cache"
    export XDG_CACHE_HOME=$out/cache
fi
program=$root/build/linux/linux/wallpaper-switcher
# start_program: starts the program in the background (in screenshot mode as
# root, where the folder shown lives: see above).
start_program() {
    if [ -n "$shown_folder" ]; then
        # unshare and sh exec in turn: the program keeps this process id. Its
        # home is 小明's too, with a Chinese desktop's Pictures folder, for the
        # hint of "图片保存到".
        unshare --mount --propagation private sh -c \
            'mount -t tmpfs tmpfs /home && mkdir -p "${1%/*}" && ln -s "$2" "$1" &&
             HOME=${1%/图片/*} exec "$3"' \
            sh "$shown_folder" "$pictures/erciyuan" "$program" >>"$log" 2>&1 &
    else
        "$program" >>"$log" 2>&1 &
    fi
}
[ -n "$shown_folder" ] && printf 'XDG_PICTURES_DIR="$HOME/图片"\n' >"$config/user-dirs.dirs"
start_program
program_pid=$!
say "the program runs; a picture every 6 s (Ctrl+C ends it; closing its window alone does not)"

if [ "$mode" = screenshot ]; then
    # The first picture lands on the desktop after 6 s.
    sleep 9
    shot=$out/screen.png
    import -window root "$shot"
    # The window at the top right and the picture around it.
    convert "$shot" -crop 700x330+900+0 +repage docs/linux-window.png
    say "wrote docs/linux-window.png"
    # The sources dialog, opened as the desktop entry's action opens it: the
    # running copy shows it and this start ends.
    "$program" --sources >>"$log" 2>&1
    dialog=
    for _ in $(seq 50); do
        dialog=$(xdotool search --name '^图片来源$' 2>/dev/null | head -n 1) && [ -n "$dialog" ] && break
        sleep 0.1
    done
    [ -n "$dialog" ] || { echo "run-linux.sh: the sources dialog did not open" >&2; exit 1; }
    sleep 1
    import -frame -window "$dialog" docs/linux-sources.png
    say "wrote docs/linux-sources.png"
    # Closed as a user closes it (a dialog takes Escape).
    xdotool windowactivate --sync "$dialog" key Escape 2>/dev/null || true

    # "最近的壁纸": a few more pictures through " 下一张>> ", then the window
    # as --history opens it.
    window=$(xdotool search --name '^壁纸切---' 2>/dev/null | head -n 1)
    [ -n "$window" ] || { echo "run-linux.sh: the window did not open" >&2; exit 1; }
    for _ in 1 2 3; do
        xdotool mousemove --window "$window" 120 12 click 1 mousemove 700 500
        sleep 3
    done
    "$program" --history >>"$log" 2>&1
    history=
    for _ in $(seq 50); do
        history=$(xdotool search --name '^最近的壁纸$' 2>/dev/null | head -n 1) && [ -n "$history" ] && break
        sleep 0.1
    done
    [ -n "$history" ] || { echo "run-linux.sh: the history window did not open" >&2; exit 1; }
    # Its thumbnails are made while GTK's loop is idle.
    sleep 2
    import -frame -window "$history" docs/linux-history.png
    say "wrote docs/linux-history.png"
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    program_pid=

    # The window while " 下一张>> " waits: 影视 from a service that takes the
    # request and never answers.
    stall_port=47830
    cat >"$out/stall.py" <<'PY'
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(8)
held = []
while True:
    held.append(listener.accept()[0])
PY
    python3 "$out/stall.py" "$stall_port" >>"$log" 2>&1 &
    stall_pid=$!
    mkdir -p "$out/config-busy/wallpaper-switcher"
    [ -f "$config/user-dirs.dirs" ] && cp "$config/user-dirs.dirs" "$out/config-busy/"
    printf '[services]\nhost_a=127.0.0.1:%s\n[switcher]\ncategory=yingshi\ninterval=99\n' \
        "$stall_port" >"$out/config-busy/wallpaper-switcher/wallpaper-switcher.ini"
    XDG_CONFIG_HOME=$out/config-busy "$program" >>"$log" 2>&1 &
    program_pid=$!
    window=
    for _ in $(seq 50); do
        window=$(xdotool search --name '^壁纸切---' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "run-linux.sh: the window did not open" >&2; exit 1; }
    sleep 1
    xdotool mousemove --window "$window" 120 12 click 1 mousemove 700 500
    sleep 1
    import -window root "$shot"
    convert "$shot" -crop 700x330+900+0 +repage docs/linux-busy.png
    say "wrote docs/linux-busy.png"
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    program_pid=

    # A desktop the program cannot set the wallpaper of: its box, once the
    # first picture is saved (6 s).
    XDG_CURRENT_DESKTOP=Hyprland start_program
    program_pid=$!
    box=
    for _ in $(seq 200); do
        box=$(xdotool search --name '^壁纸切换$' 2>/dev/null | head -n 1) && [ -n "$box" ] && break
        sleep 0.1
    done
    [ -n "$box" ] || { echo "run-linux.sh: no box for the unknown desktop" >&2; exit 1; }
    sleep 1
    import -frame -window "$box" docs/linux-unknown-desktop.png
    say "wrote docs/linux-unknown-desktop.png"
    exit 0
fi
wait "$program_pid" || true
program_pid=
