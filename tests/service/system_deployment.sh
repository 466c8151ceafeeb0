#!/usr/bin/env bash
# The system deployment of README.md ("Under the system's nginx"), run with
# this machine's Debian nginx in mount and network namespaces of its own: the
# system's folders (/etc/nginx, /run, /var/log/nginx, /var/lib/nginx, /srv,
# /etc/letsencrypt, ...) are empty copies seen only there, and loopback is
# its own. The scaler's unit is carried out as systemd would (its ExecStart
# lines as its User with its UMask, its RuntimeDirectory made with its mode
# and removed), as no systemd runs here; its sandbox is left to systemd.
# Checks hosts A, B and C over IPv4 and IPv6, the scaler's restart after a
# SIGKILL, its log rotation, and that copying the files twice changes
# nothing. Needs root (namespaces); says SKIP and exits 77 otherwise.
#
#   tests/service/system_deployment.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" != 0 ] || ! unshare --mount --net true 2>/dev/null; then
        echo "SKIP: the system deployment test needs root and namespaces"
        exit 77
    fi
    work=$(mktemp -d /tmp/wallpaper-deployment.XXXXXX)
    # The mount point for certbot's folder, made here only if missing.
    made_letsencrypt=no
    [ -d /etc/letsencrypt ] || { mkdir /etc/letsencrypt && made_letsencrypt=yes; }
    # shellcheck disable=SC2317 # called by the trap
    cleanup() {
        rm -rf --one-file-system "$work"
        [ "$made_letsencrypt" = no ] || rmdir /etc/letsencrypt
    }
    trap cleanup EXIT
    status=0
    unshare --mount --net --propagation private -- "$0" --inside "$work" || status=$?
    exit "$status"
fi

# ---- inside the namespaces ----
work=$2
fail() {
    echo "system_deployment: FAILED: $*" >&2
    for log in /var/log/nginx/error.log /var/log/nginx-wallpaper-scaler/error.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}
say() { echo "system_deployment: $*"; }
stop_all() {
    set +e
    local pidfile
    for pidfile in /run/nginx.pid /run/nginx-wallpaper-scaler/nginx.pid; do
        [ -s "$pidfile" ] && kill -TERM "$(cat "$pidfile")" 2>/dev/null
    done
    sleep 0.5
    # Whatever is left of them (a worker whose master was killed).
    for pid in $(pgrep -x nginx); do
        [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/self/ns/net)" ] && kill -KILL "$pid"
    done
}
trap stop_all EXIT

ip link set lo up
# The system's folders, empty or as the packages left them, for this test only.
for dir in /etc/nginx /var/lib/nginx; do
    mkdir -p "$work/copy$dir"
    cp -a "$dir/." "$work/copy$dir/"
    mount --bind "$work/copy$dir" "$dir"
done
for dir in /run /var/log /srv /etc/letsencrypt /etc/systemd/system /etc/logrotate.d; do
    mkdir -p "$work/empty$dir" "$dir"
    mount --bind "$work/empty$dir" "$dir"
done
mkdir -p /var/log/nginx
# The site of a fresh install: Debian's default, and nothing else.
find /etc/nginx/sites-enabled -mindepth 1 ! -name default -delete

# Step 1: the files, copied twice (as on an update): the same result. The
# commands are README.md's, run as root already.
cd "$repo"
sudo() { "$@"; }
sudo cp -rT service /etc/nginx/wallpaper
sudo cp -rT service /etc/nginx/wallpaper
[ ! -e /etc/nginx/wallpaper/service ] || fail "a second copy nested service/ in /etc/nginx/wallpaper"
diff -r service /etc/nginx/wallpaper >/dev/null || fail "/etc/nginx/wallpaper differs from service/"

# Step 2: the pictures.
mkdir -p /srv/pictures/{yingshi,suiji,nvsheng,fengjing,erciyuan}
printf '\xff\xd8\xff\xe0 yingshi' >/srv/pictures/yingshi/a.jpg
printf '\x89PNG\r\n\x1a\n erciyuan' >/srv/pictures/erciyuan/c.png
convert -size 2000x1200 gradient:orange-navy /srv/pictures/suiji/photo.jpg
chmod -R a+rX /srv/pictures

# Step 3: a certificate where certbot puts it (none can be fetched here).
live=/etc/letsencrypt/live/c.example.org
mkdir -p "$live"
openssl req -x509 -nodes -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -subj /CN=c.example.org -addext subjectAltName=DNS:c.example.org \
    -keyout "$live/privkey.pem" -out "$live/fullchain.pem" 2>/dev/null

# Step 4: the site, the scaler, its unit and its log rotation, as README.md
# installs them.
sudo cp service/system/wallpaper.site /etc/nginx/sites-available/wallpaper
sudo ln -sf ../sites-available/wallpaper /etc/nginx/sites-enabled/wallpaper
sudo cp service/system/wallpaper-scaler.conf /etc/nginx/wallpaper-scaler.conf
sudo cp service/system/nginx-wallpaper-scaler.service /etc/systemd/system/
sudo cp service/system/logrotate /etc/logrotate.d/nginx-wallpaper-scaler

unit=/etc/systemd/system/nginx-wallpaper-scaler.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
[ "$(unit_value Restart)" = on-failure ] || fail "the scaler's unit does not restart on failure"
runtime=/run/$(unit_value RuntimeDirectory)
grep -q "unix:$runtime/scaler.sock" /etc/nginx/sites-available/wallpaper ||
    fail "the site does not reach the scaler in its runtime folder $runtime"
# systemctl start, as systemd does it: the folders, owned by the unit's user
# with their modes, then ExecStartPre, ExecStart and ExecStartPost as that
# user with the unit's umask.
user=$(unit_value User)
[ "$user" = www-data ] || fail "the scaler's unit runs as '$user', not www-data"
start_scaler() {
    local logs
    logs=/var/log/$(unit_value LogsDirectory)
    install -d -o "$user" -g "$(unit_value Group)" -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
    install -d -o "$user" -g "$(unit_value Group)" -m "$(unit_value LogsDirectoryMode)" "$logs"
    local line
    while read -r line; do
        runuser -u "$user" -- sh -c "umask $(unit_value UMask) && $line" ||
            fail "the scaler's unit failed: $line"
    done < <(unit_value ExecStartPre; unit_value ExecStart; unit_value ExecStartPost)
}
start_scaler
# Only nginx's workers (www-data) reach the socket; the scaler runs as them.
[ "$(stat -c '%a %U %G' "$runtime")" = "750 www-data www-data" ] ||
    fail "the scaler's folder is $(stat -c '%a %U %G' "$runtime")"
[ "$(stat -c '%a %U' "$runtime/scaler.sock")" = "660 www-data" ] ||
    fail "the scaler's socket is $(stat -c '%a %U' "$runtime/scaler.sock")"
for pid in $(cat "$runtime/nginx.pid") $(pgrep -P "$(cat "$runtime/nginx.pid")"); do
    [ "$(stat -c %U "/proc/$pid")" = www-data ] || fail "a scaler process runs as $(stat -c %U "/proc/$pid")"
done
nginx -t -q || fail "nginx -t refused the configuration"
nginx || fail "nginx did not start"
say "nginx and the scaler started"

# ---- the answers, over IPv4 and IPv6 ----
tls_ca=$live/fullchain.pem
ask() { # <host> <port> <address> <path>: status and body's first bytes
    local scheme=http
    [ "$2" = 443 ] && scheme=https
    curl -s --max-time 20 --cacert "$tls_ca" --resolve "$1:$2:$3" \
        -o "$work/body" -w '%{http_code} %{content_type}' "$scheme://$1:$2$4" || echo "failed"
}
check_all() {
    local address answer
    for address in 127.0.0.1 '[::1]'; do
        answer=$(ask a.example.org 80 "$address" /api/yingshi/img.php)
        if [ "$answer" != "200 image/jpeg" ] || ! grep -q yingshi "$work/body"; then
            fail "host A over $address: $answer"
        fi
        answer=$(ask b.example.org 80 "$address" /1920/1080/)
        [ "$answer" = "200 image/jpeg" ] || fail "host B over $address: $answer"
        [ "$(identify -format '%wx%h' "$work/body")" = 1920x1080 ] ||
            fail "host B over $address: not 1920x1080"
        answer=$(ask c.example.org 443 "$address" /img/acg.php)
        if [ "$answer" != "200 image/png" ] || ! grep -q erciyuan "$work/body"; then
            fail "host C over $address: $answer"
        fi
    done
}
# answers_within <seconds> <host> <port> <path> <answer>: asks until it gets
# the answer. The index counts within three seconds on an idle machine; the
# limit is for a machine busy with other work, not a figure checked here.
answers_within() {
    local deadline=$((SECONDS + $1))
    until [ "$(ask "$2" "$3" 127.0.0.1 "$4")" = "$5" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 0
        sleep 0.2
    done
}
# The first worker indexes the folders one after the other.
answers_within 60 a.example.org 80 /api/yingshi/img.php "200 image/jpeg"
answers_within 60 b.example.org 80 /1920/1080/ "200 image/jpeg"
answers_within 60 c.example.org 443 /img/acg.php "200 image/png"
check_all
say "hosts A, B and C answer over IPv4 and IPv6"

# ---- the scaler killed: systemd removes its runtime folder, starts it again ----
master=$(cat "$runtime/nginx.pid")
workers=$(pgrep -P "$master" || true)
kill -KILL "$master"
# KillMode=control-group: what is left of the unit goes too.
for pid in $workers; do kill -KILL "$pid" 2>/dev/null || true; done
sleep 0.2
[ -S "$runtime/scaler.sock" ] || fail "no socket was left behind to prove the point"
rm -rf "$runtime"
sleep "$(unit_value RestartSec)"
start_scaler
rm -f /srv/pictures/suiji/photo.jpg
convert -size 2100x1300 gradient:navy-orange /srv/pictures/suiji/again.jpg
chmod a+r /srv/pictures/suiji/again.jpg
# The index counts the new photo.
answers_within 60 b.example.org 80 /1920/1080/ "200 image/jpeg"
check_all
say "the scaler, killed with SIGKILL, answers again after its restart"

# ---- the scaler's log rotated: it writes to the new file ----
log=/var/log/nginx-wallpaper-scaler/error.log
echo "a line, so that the log is rotated" >>"$log"
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/nginx-wallpaper-scaler ||
    fail "logrotate failed"
[ -f "$log.1" ] || fail "the scaler's log was not rotated"
# The scaler's processes hold the new file, none the old one.
holds_old() {
    local pid fd
    for pid in $(cat "$runtime/nginx.pid") $(pgrep -P "$(cat "$runtime/nginx.pid")"); do
        for fd in "/proc/$pid/fd"/*; do
            [ "$(readlink "$fd")" = "$log.1" ] && return 0
        done
    done
    return 1
}
for _ in $(seq 50); do
    holds_old || break
    sleep 0.1
done
! holds_old || fail "the scaler still writes to its rotated log"
say "the scaler's log rotates"
echo "1 passed, 0 failed"
