#!/usr/bin/env bash
# Measures the rate of the picture service's choice (host A) against nginx
# sending a random one of the same names as static files: a folder of 100,000
# pictures, one of 10, and the static floor, in interleaved rounds so that the
# load of other work on the machine falls on all alike. Every picture is a
# file of its own (a 1x1 JPEG with a comment that makes it differ). Prints
# each round, the medians and the ratios of the goals; exits non-zero when
# one is missed. Takes about 3 minutes and 800 MB of disk under /tmp (the
# rounds alone span more than 2 minutes). Loopback only.
#
#   scripts/bench-service-rate.sh
#
# BENCH_RATE_SECONDS: length of each load run (14); BENCH_RATE_ROUNDS (3).
# BENCH_RATE_PERF=1: afterwards, `perf record -g` of the service's nginx
# workers during one more run at 100,000 pictures, and `strace -c -f` of them
# over 2,000 requests by ab, a connection each (both at 10 pictures too, and
# strace of the static floor), summaries in build/bench-logs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_RATE_SECONDS:-14}
rounds=${BENCH_RATE_ROUNDS:-3}
logs=$root/build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/rate-*.log
say() { echo "bench-service-rate: $*"; }
fail() {
    echo "bench-service-rate: $*" >&2
    exit 1
}
for tool in wrk nginx convert python3 curl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"

work=$(mktemp -d /tmp/wallpaper-bench-rate.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    set +e
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

read -r static_http small_http large_http < <(free_ports 3)

say "making the pictures under $work"
convert -size 1x1 xc:gray "$work/tiny.jpg"
# fill_folder <folder> <count>: <count> files of their own.
fill_folder() {
    mkdir -p "$1"
    python3 - "$1" "$work/tiny.jpg" "$2" <<'EOF'
import os, sys
folder, tiny, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = open(tiny, "rb").read()
for i in range(count):
    mark = b"picture %08d" % i
    with open(os.path.join(folder, "p%06d.jpg" % i), "wb") as f:
        f.write(base[:2] + b"\xff\xfe" + (len(mark) + 2).to_bytes(2, "big") + mark + base[2:])
EOF
}
fill_folder "$work/small/yingshi" 10
fill_folder "$work/large/fengjing" 100000
# wrk's request scripts for the floors: a random one of the folder's names.
for folder in small/yingshi large/fengjing; do
    python3 - "$work" "$folder" >"$work/$(dirname "$folder").lua" <<'EOF'
import os, sys
work, folder = sys.argv[1], sys.argv[2]
print("paths = {")
for name in sorted(os.listdir(os.path.join(work, folder))):
    print('  "/%s/%s",' % (folder, name))
print("}")
print("request = function()\n  return wrk.format(nil, paths[math.random(#paths)])\nend")
EOF
done

wait_http() { # <pid> <url>: until it answers at all
    for _ in $(seq 200); do
        kill -0 "$1" 2>/dev/null || return 1
        curl -s -o /dev/null "$2" && return 0
        sleep 0.1
    done
    return 1
}
start() { # <name> <url> <command...>
    local name=$1 url=$2
    shift 2
    "$@" >"$logs/rate-$name-nginx.log" 2>&1 &
    pids+=($!)
    wait_http "$!" "$url" || fail "$name did not start; see $logs/rate-$name-nginx.log"
}

# The floor: nginx, configured as the service's nginx is, sending the files.
mkdir -p "$work/static-run"
cat >"$work/static-run/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/static-run/nginx.pid;
error_log stderr warn;
events {
    worker_connections 4096;
}
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/static-run/client_body;
    proxy_temp_path $work/static-run/proxy;
    fastcgi_temp_path $work/static-run/fastcgi;
    uwsgi_temp_path $work/static-run/uwsgi;
    scgi_temp_path $work/static-run/scgi;
    types {
        image/jpeg jpg;
    }
    server {
        listen 127.0.0.1:$static_http;
        root "$work";
        add_header Cache-Control "no-store" always;
    }
}
EOF
start static "http://127.0.0.1:$static_http/small/yingshi/p000000.jpg" \
    nginx -p "$work/static-run" -c "$work/static-run/nginx.conf" -e stderr
start small "http://127.0.0.1:$small_http/" \
    scripts/serve-pictures.sh --pictures "$work/small" --address 127.0.0.1 --http-port "$small_http"
small_pid=${pids[-1]}
start large "http://127.0.0.1:$large_http/" \
    scripts/serve-pictures.sh --pictures "$work/large" --address 127.0.0.1 --http-port "$large_http"
large_pid=${pids[-1]}
small_url="http://127.0.0.1:$small_http/api/yingshi/img.php"
large_url="http://127.0.0.1:$large_http/api/fengjing/img.php"
for url in "$small_url" "$large_url"; do
    for _ in $(seq 600); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] && continue 2
        sleep 0.1
    done
    fail "$url never answered 200"
done
# The indexing worker has finished reading the folder (it answers once the
# index is published, then collects its garbage).
sleep 5

load() { # <name> <url> [wrk options]
    local name=$1 url=$2
    shift 2
    run_wrk "$logs/rate-$name.log" -t 2 -c 16 -d "${seconds}s" --latency -H "Connection: close" \
        "$@" "$url" || fail "$name failed on $url; see $logs/rate-$name.log"
}
rps() { wrk_rate "$logs/rate-$1.log"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "load average before: $load_before; $rounds rounds of ${seconds} s runs, wrk 2 threads, 16 connections, Connection: close"
echo "| round | 100,000 pictures | 10 pictures | static, 100,000 names | static, 10 names | ÷ 10 pictures | ÷ static |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
    load "static-100000-$round" "http://127.0.0.1:$static_http/" -s "$work/large.lua"
    load "service-10-$round" "$small_url"
    load "service-100000-$round" "$large_url"
    load "static-10-$round" "http://127.0.0.1:$static_http/" -s "$work/small.lua"
    l=$(rps "service-100000-$round") s=$(rps "service-10-$round")
    f=$(rps "static-100000-$round") f10=$(rps "static-10-$round")
    echo "| $round | $l | $s | $f | $f10 | $(ratio "$l" "$s") | $(ratio "$l" "$f") |"
done
m() { for round in $(seq "$rounds"); do echo "$(rps "$1-$round")"; done | median; }
l=$(m service-100000) s=$(m service-10) f=$(m static-100000) f10=$(m static-10)
echo "| median | $l | $s | $f | $f10 | $(ratio "$l" "$s") | $(ratio "$l" "$f") |"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
say "load average after: $load_after"
say "at 10 pictures: $(ratio "$s" "$f10") of the static files among 10 names"

if [ "${BENCH_RATE_PERF:-0}" = 1 ]; then
    workers() { # <script pid>: the nginx workers of a service, comma-separated
        local master
        master=$(pgrep -P "$1" -f "/nginx.conf")
        pgrep -P "$master" -f "worker process" | paste -sd,
    }
    for which in large small; do
        pid_var=${which}_pid url_var=${which}_url
        w=$(workers "${!pid_var}")
        say "perf record of the $which service's workers ($w)"
        perf record -q -g -o "$work/perf-$which.data" -p "$w" -- sleep "$seconds" \
            >/dev/null 2>&1 &
        perf_pid=$!
        load "perf-$which" "${!url_var}"
        wait "$perf_pid" || true
        perf report -i "$work/perf-$which.data" --no-children --sort dso --stdio -g none \
            >"$work/dso.txt" 2>&1 || true
        grep -v '^#' "$work/dso.txt" | grep . | head -n 15 >"$logs/rate-perf-$which-dso.txt" || true
        perf report -i "$work/perf-$which.data" --no-children --sort dso,sym --stdio -g none \
            >"$work/sym.txt" 2>&1 || true
        grep -v '^#' "$work/sym.txt" | grep . | head -n 60 >"$logs/rate-perf-$which-sym.txt" || true
        say "strace -c of the $which service's workers over 2,000 requests"
        strace -c -f -o "$logs/rate-strace-$which.txt" -p "$w" &
        strace_pid=$!
        sleep 1
        ab -q -n 2000 -c 1 "${!url_var}" >/dev/null
        kill -INT "$strace_pid"
        wait "$strace_pid" || true
    done
    say "static floor: strace -c over 2,000 requests"
    w=$(pgrep -f "nginx: worker process" -P "$(cat "$work/static-run/nginx.pid")" | paste -sd,)
    strace -c -f -o "$logs/rate-strace-static.txt" -p "$w" &
    strace_pid=$!
    sleep 1
    ab -q -n 2000 -c 1 "http://127.0.0.1:$static_http/large/fengjing/p001234.jpg" >/dev/null
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    say "profiles in $logs/rate-perf-*.txt and $logs/rate-strace-*.txt"
fi

missed=""
awk -v a="$l" -v b="$s" 'BEGIN { exit !(a >= 0.8 * b) }' || missed+=" (÷ 10 pictures $(ratio "$l" "$s") < 0.8)"
awk -v a="$l" -v b="$f" 'BEGIN { exit !(a >= 0.9 * b) }' || missed+=" (÷ static $(ratio "$l" "$f") < 0.9)"
[ -z "$missed" ] || fail "goals missed:$missed"
say "goals met"
