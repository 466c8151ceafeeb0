#!/usr/bin/env bash
# The system deployment of README.md under real systemd: a clean Debian 12
# root (scripts/container-root.sh) booted as a container with systemd-nspawn,
# its changes thrown away afterwards (--volatile=overlay), this repository
# bound into it read-only. Inside, the README's steps as root, then: the
# scaler's unit started by systemd (Type=forking, PIDFile, its sandbox, its
# user), its folder 0750 and socket 0660, hosts A, B and C answering,
# a SIGKILL of its master restarted by systemd (Restart=) with its runtime
# folder made anew (RuntimeDirectory=), a reload, a stop removing the
# folder, and systemd-analyze security's figure. Needs root,
# systemd-nspawn and the root; says SKIP and exits 77 otherwise.
#
#   tests/service/system_boot.sh [ROOT]   (default /var/lib/wallpaper-test/bookworm)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    root=${1:-/var/lib/wallpaper-test/bookworm}
    skip() { echo "SKIP: $*"; exit 77; }
    [ "$(id -u)" = 0 ] || skip "booting a container needs root"
    command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (scripts/install-deps.sh)"
    [ -x "$root/lib/systemd/systemd" ] || skip "no container root at $root (scripts/container-root.sh)"
    work=$(mktemp -d /tmp/wallpaper-boot.XXXXXX)
    chmod 755 "$work"
    machine=wallpaper-$$
    nspawn_pid=""
    # shellcheck disable=SC2317 # called by the trap
    cleanup() {
        set +e
        if [ -n "$nspawn_pid" ]; then
            kill -TERM "$nspawn_pid" 2>/dev/null
            for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "$nspawn_pid" 2>/dev/null
            wait "$nspawn_pid" 2>/dev/null
        fi
        rm -rf "$work"
    }
    trap cleanup EXIT
    # Host C's certificate, made here (the root has no openssl).
    openssl req -x509 -nodes -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
        -subj /CN=c.example.org -addext subjectAltName=DNS:c.example.org \
        -keyout "$work/privkey.pem" -out "$work/fullchain.pem" 2>/dev/null
    # No host systemd to register with: --register=no --keep-unit.
    systemd-nspawn -D "$root" --volatile=overlay --boot --register=no --keep-unit \
        --private-network --console=pipe --machine="$machine" \
        --bind-ro="$repo:/src" --bind-ro="$work:/work" >"$work/console.log" 2>&1 &
    nspawn_pid=$!
    # The container's systemd, once it is up.
    inner=""
    state=""
    for _ in $(seq 600); do
        kill -0 "$nspawn_pid" 2>/dev/null || break
        [ -n "$inner" ] || inner=$(pgrep -P "$nspawn_pid" -x systemd || true)
        if [ -n "$inner" ]; then
            state=$(nsenter -t "$inner" -m -u -i -n -p -- systemctl is-system-running 2>/dev/null || true)
            case $state in running | degraded) break ;; esac
        fi
        sleep 0.1
    done
    case $state in
        running | degraded) ;;
        *)
            echo "system_boot: FAILED: the container's systemd did not come up ($state)" >&2
            cat "$work/console.log" >&2
            exit 1
            ;;
    esac
    status=0
    nsenter -t "$inner" -m -u -i -n -p -- /src/tests/service/system_boot.sh --inside || status=$?
    exit "$status"
fi

# ---- inside the container, as its root ----
fail() {
    echo "system_boot: FAILED: $*" >&2
    systemctl status --no-pager nginx-wallpaper-scaler nginx >&2 || true
    tail -n 20 /var/log/nginx-wallpaper-scaler/error.log /var/log/nginx/error.log >&2 || true
    exit 1
}
say() { echo "system_boot: $*"; }
wait_for() { # <seconds> <command...>: until the command succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
cd /src
ip link set lo up 2>/dev/null || true

# README's steps (the packages are in the root already).
cp -rT service /etc/nginx/wallpaper
mkdir -p /srv/pictures/{yingshi,suiji,nvsheng,fengjing,erciyuan}
printf '\xff\xd8\xff\xe0 yingshi' >/srv/pictures/yingshi/a.jpg
printf '\x89PNG\r\n\x1a\n erciyuan' >/srv/pictures/erciyuan/c.png
convert -size 2000x1200 gradient:orange-navy /srv/pictures/suiji/photo.jpg
chmod -R a+rX /srv/pictures
live=/etc/letsencrypt/live/c.example.org
mkdir -p "$live"
cp /work/fullchain.pem /work/privkey.pem "$live/"
cp service/system/wallpaper.site /etc/nginx/sites-available/wallpaper
ln -sf ../sites-available/wallpaper /etc/nginx/sites-enabled/wallpaper
cp service/system/wallpaper-scaler.conf /etc/nginx/wallpaper-scaler.conf
cp service/system/nginx-wallpaper-scaler.service /etc/systemd/system/
systemctl daemon-reload
systemctl enable --now nginx-wallpaper-scaler || fail "the scaler's unit did not start"
nginx -t -q || fail "nginx -t refused the configuration"
systemctl reload nginx || fail "nginx did not reload"
say "the scaler started by systemd, nginx reloaded"

runtime=/run/nginx-wallpaper-scaler
main_pid() { systemctl show -p MainPID --value nginx-wallpaper-scaler; }
[ "$(stat -c '%a %U %G' "$runtime")" = "750 www-data www-data" ] ||
    fail "the scaler's folder is $(stat -c '%a %U %G' "$runtime")"
[ "$(stat -c '%a %U' "$runtime/scaler.sock")" = "660 www-data" ] ||
    fail "the scaler's socket is $(stat -c '%a %U' "$runtime/scaler.sock")"
master=$(main_pid)
[ "$master" = "$(cat "$runtime/nginx.pid")" ] || fail "systemd's main pid $master is not the pid file's"
# The master and its worker (no procps in the root: /proc itself).
children() { grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3; }
[ -n "$(children "$master")" ] || fail "the scaler has no worker"
for pid in "$master" $(children "$master"); do
    [ "$(stat -c %U "/proc/$pid")" = www-data ] || fail "a scaler process runs as $(stat -c %U "/proc/$pid")"
    grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "the scaler may gain privileges"
done
say "the scaler runs as www-data, its folder 0750, its socket 0660"

ask() { # <host> <port> <path>: status and type; the body in /tmp/body
    local scheme=http
    [ "$2" = 443 ] && scheme=https
    curl -s --max-time 20 --cacert "$live/fullchain.pem" --resolve "$1:$2:127.0.0.1" \
        -o /tmp/body -w '%{http_code} %{content_type}' "$scheme://$1:$2$3" || echo failed
}
host_b_answers() {
    [ "$(ask b.example.org 80 /1920/1080/)" = "200 image/jpeg" ] &&
        [ "$(identify -format '%wx%h' /tmp/body)" = 1920x1080 ]
}
check_all() {
    wait_for 20 host_b_answers || fail "host B: $(ask b.example.org 80 /1920/1080/)"
    [ "$(ask a.example.org 80 /api/yingshi/img.php)" = "200 image/jpeg" ] || fail "host A"
    [ "$(ask c.example.org 443 /img/acg.php)" = "200 image/png" ] || fail "host C"
}
check_all
say "hosts A, B and C answer"

# Killed: systemd restarts it, its runtime folder made anew.
kill -KILL "$master"
# Started again once systemd calls it active (after ExecStartPost).
new_master() {
    local now
    now=$(main_pid)
    [ "$now" != 0 ] && [ "$now" != "$master" ] &&
        [ "$(systemctl is-active nginx-wallpaper-scaler)" = active ]
}
wait_for 30 new_master || fail "the scaler was not restarted after SIGKILL"
[ "$(stat -c %a "$runtime/scaler.sock")" = 660 ] || fail "the restarted scaler's socket is not 0660"
touch /srv/pictures/suiji/photo.jpg # a new version: really scaled again
sleep 2.1 # past the seconds in which a changed photo is never kept
check_all
say "the scaler, killed with SIGKILL, restarted by systemd"

systemctl reload nginx-wallpaper-scaler || fail "the scaler did not reload"
check_all
systemctl stop nginx-wallpaper-scaler || fail "the scaler did not stop"
[ ! -e "$runtime" ] || fail "the scaler's runtime folder outlived its stop"
say "reloaded, then stopped: its runtime folder is gone"

exposure=$(systemd-analyze security nginx-wallpaper-scaler 2>/dev/null |
    sed -n 's/.*Overall exposure level for nginx-wallpaper-scaler.service: \([0-9.]*\).*/\1/p')
say "systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.0) }' ||
    fail "systemd-analyze security rates the scaler $exposure, above 3.0"
echo "1 passed, 0 failed"
