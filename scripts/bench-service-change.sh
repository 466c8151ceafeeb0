#!/usr/bin/env bash
# Measures what the picture index costs at 100,000 pictures (every one a file
# of its own), in an nginx of its own with one worker, the one that writes the
# index and answers the choices: the first reading with the files' pages in
# the page cache and without (dropped for this test's files only, with
# posix_fadvise, never the whole machine's cache); that worker's private
# memory once the index is made; and a burst of changes (10 pictures added at
# once) under a light load of choices: how many full readings it costs and
# the choices' p99 meanwhile. Also the choice's rate with a new connection
# per request and with keep-alive. Writes the figures to docs/performance.md;
# exits non-zero when a goal is missed. Takes about 3 minutes and 450 MB
# under /tmp. Loopback only.
#
#   scripts/bench-service-change.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
logs=$root/build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/change-*.log
say() { echo "bench-service-change: $*"; }
fail() {
    echo "bench-service-change: $*" >&2
    exit 1
}
for tool in wrk nginx convert python3 curl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"
# shellcheck source=scripts/figures.sh
. "$root/scripts/figures.sh"

work=$(mktemp -d /tmp/wallpaper-bench-change.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
    set +e
    [ -z "$nginx_pid" ] || { kill -TERM "$nginx_pid"; wait "$nginx_pid"; }
    rm -rf "$work"
}
trap cleanup EXIT

say "making 100,000 pictures under $work"
convert -size 1x1 xc:gray "$work/tiny.jpg"
mkdir -p "$work/pictures"/{yingshi,suiji,nvsheng,fengjing,erciyuan}
python3 - "$work/pictures/yingshi" "$work/tiny.jpg" <<'PY'
import os, sys
folder, tiny = sys.argv[1], open(sys.argv[2], "rb").read()
for i in range(100000):
    with open(os.path.join(folder, "p%06d.jpg" % i), "wb") as f:
        f.write(tiny[:2] + b"\xff\xfe\x00\x08" + b"%06d" % i + tiny[2:])
PY
chmod -R a+rX "$work/pictures"
# drop_cache: the test's own files out of the page cache (never the machine's).
drop_cache() {
    python3 - "$work/pictures" <<'PY'
import os, sys
for folder, _, names in os.walk(sys.argv[1]):
    for name in names + ["."]:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}

read -r port < <(free_ports 1)
mkdir -p "$work/run"
cp -r "$root/service" "$work/run/wallpaper"
cat >"$work/run/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
worker_processes 1;
daemon off;
pid $work/run/nginx.pid;
error_log stderr warn;
events {
    worker_connections 1024;
}
http {
    access_log off;
    client_body_temp_path $work/run/client_body;
    proxy_temp_path $work/run/proxy;
    fastcgi_temp_path $work/run/fastcgi;
    uwsgi_temp_path $work/run/uwsgi;
    scgi_temp_path $work/run/scgi;
    lua_package_path "$work/run/wallpaper/?.lua;;";
    include wallpaper/http.conf;
    proxy_cache_path $work/run/scaled keys_zone=wallpaper_scaled:1m;
    upstream wallpaper_scaler {
        server unix:$work/run/no-scaler.sock;
    }
    init_worker_by_lua_block { require("picture_index").watch("$work/pictures") }
    server {
        listen 127.0.0.1:$port;
        root "$work/pictures";
        include wallpaper/pictures.conf;
        include wallpaper/host-a.conf;
        location = /index {
            content_by_lua_block {
                local index = require("picture_index")
                local _, _, count = index.current("$work/pictures/yingshi")
                local in_use, most = index.memory()
                ngx.say(count or 0, " ", index.readings(), " ", in_use, " ", most)
            }
        }
    }
}
EOF
base=http://127.0.0.1:$port
index_line() { curl -s "$base/index"; }
# start: nginx, timed until the folder of 100,000 is indexed.
start() {
    nginx -p "$work/run" -c "$work/run/nginx.conf" -e stderr 2>>"$logs/change-nginx.log" &
    nginx_pid=$!
    local started
    started=$(date +%s.%N)
    for _ in $(seq 1200); do
        [ "$(index_line | cut -d' ' -f1)" = 100000 ] && break
        sleep 0.1
    done
    [ "$(index_line | cut -d' ' -f1)" = 100000 ] || fail "the folder was never indexed"
    seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}
stop() {
    kill -TERM "$nginx_pid"
    wait "$nginx_pid" || true
    nginx_pid=""
}
drop_cache
start
cold_seconds=$seconds
stop
start
warm_seconds=$seconds
say "first reading: $cold_seconds s cold, $warm_seconds s warm"
worker=$(pgrep -P "$nginx_pid" -f "worker process")
sleep 5 # the garbage of the reading collected
worker_mb=$(awk '/^RssAnon/ { printf "%.1f", $2 / 1024 }' "/proc/$worker/status")

choice=$base/api/yingshi/img.php
run_wrk "$logs/change-close.log" -t 1 -c 4 -d 10s -H "Connection: close" "$choice" ||
    fail "the choices failed; see $logs/change-close.log"
run_wrk "$logs/change-keepalive.log" -t 1 -c 4 -d 10s "$choice" ||
    fail "the choices failed; see $logs/change-keepalive.log"
close_rps=$(wrk_rate "$logs/change-close.log")
keepalive_rps=$(wrk_rate "$logs/change-keepalive.log")

# The same load with no change: the machine's own p99.
run_wrk "$logs/change-quiet.log" -t 1 -c 2 -d 14s --latency "$choice" ||
    fail "the choices failed; see $logs/change-quiet.log"
quiet_p99=$(awk '$1 == "99%" { print $2 }' "$logs/change-quiet.log")

# The burst: 10 pictures added at once, under 2 connections of choices, for
# 14 s: the reading and the looks that follow it.
before=$(index_line | cut -d' ' -f2)
run_wrk "$logs/change-burst.log" -t 1 -c 2 -d 14s --latency "$choice" &
load_pid=$!
sleep 2
# Copied elsewhere first, then moved in by one mv: the burst takes
# milliseconds, as README's way of adding pictures (a copy, then a rename).
mkdir -p "$work/staging"
for i in $(seq 10); do cp "$work/tiny.jpg" "$work/staging/new$i.jpg"; done
chmod a+r "$work/staging"/*
mv "$work/staging"/*.jpg "$work/pictures/yingshi/"
wait "$load_pid" || fail "the choices failed during the burst; see $logs/change-burst.log"
[ "$(index_line | cut -d' ' -f1)" = 100010 ] || fail "the 10 new pictures were not counted in 12 s"
line=$(index_line)
readings=$(($(echo "$line" | cut -d' ' -f2) - before))
shared_mb=$(echo "$line" | awk '{ printf "%.1f MB, %.1f MB at most", $3 / 1048576, $4 / 1048576 }')
p99=$(awk '$1 == "99%" { print $2 }' "$logs/change-burst.log")
p99_ms=$(echo "$p99" | awk '/ms$/ { sub("ms", ""); print; next }
    /us$/ { sub("us", ""); print $1 / 1000; next } /s$/ { sub("s", ""); print $1 * 1000 }')
say "burst: $readings readings, p99 $p99; worker $worker_mb MB; $close_rps req/s closing, $keepalive_rps keep-alive"

met() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo no; fi; }
{
    echo "| what | figure |"
    echo "|---|---|"
    echo "| first reading of 100,000 pictures, page cache cold / warm | $cold_seconds s / $warm_seconds s |"
    echo "| the writing worker's private memory (RssAnon) with the index made | $worker_mb MB |"
    echo "| the index's shared memory (lua_shared_dict) | $shared_mb |"
    echo "| choices at 100,000, a connection each / keep-alive (4 connections) | $close_rps / $keepalive_rps req/s |"
    echo "| readings for a burst of 10 pictures added at once | $readings |"
    echo "| choices' p99 meanwhile (2 connections, keep-alive) / with no change | $p99 / $quiet_p99 |"
    echo
    echo "| goal | figure | met |"
    echo "|---|---|---|"
    echo "| at most one full reading per burst of changes | $readings | $(met "$readings <= 1") |"
    echo "| p99 under 50 ms while it reads | $p99 (no change: $quiet_p99) | $(met "$p99_ms < 50") |"
    echo "| the writing worker under 64 MB private at 100,000 pictures | $worker_mb MB | $(met "$worker_mb < 64") |"
} >"$logs/change-figures.md"
cat "$logs/change-figures.md"
put_figures docs/performance.md service-change "$logs/change-figures.md"
! grep -q '| no |$' "$logs/change-figures.md" || fail "goals missed"
say "goals met"
