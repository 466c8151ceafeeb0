#!/usr/bin/env bash
# Measures the picture service (scripts/serve-pictures.sh, nginx) at real
# sizes, each figure beside nginx serving the same picture as a static file in
# the same run, and writes the figures of the section "Picture service at
# real sizes" of docs/performance.md between its marker lines (the text is
# the document's own):
#   - folders of 10 to 100,000 pictures, every one a file of its own (the
#     choice's cost against the folder), the index's shared memory, and the
#     CPU the service takes over 2 minutes with no request;
#   - host B's choice against the number of photo sizes in suiji/;
#   - 1,000 pictures of 500 KB over HTTP and HTTPS;
#   - host B at steady state (its scaled photos cached), and a flood of odd
#     sizes beside a light load on category 5, with the cache cold;
#   - the redirect mode: the origin's redirects and a caching edge's pictures.
# Every run: wrk, a new connection per request, loopback only, $seconds s.
# Only good answers count (2xx; for redirects, 302 with a Location): a run
# that fails, a socket error or any other answer stops it with a message. It
# exits non-zero when a goal is missed (after writing the figures). Takes
# about 15 minutes and 1.5 GB of disk under /tmp.
#
#   scripts/bench-service-sizes.sh
#
# BENCH_SERVICE_SECONDS: length of each load run (10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SERVICE_SECONDS:-10}
connections=16
interval=6
logs=$root/build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/sizes-*.log
say() { echo "bench-service-sizes: $*"; }
fail() {
    echo "bench-service-sizes: $*" >&2
    exit 1
}
for tool in wrk nginx convert python3 curl openssl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"

work=$(mktemp -d /tmp/wallpaper-bench-sizes.XXXXXX)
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

read -r service_http service_https static_http static_https origin_http edge_http memory_http \
    < <(free_ports 7)

# ---- pictures ----
say "making the pictures under $work"
pictures=$work/pictures
static=$work/static
mkdir -p "$pictures"/{yingshi,suiji,nvsheng,fengjing,erciyuan} "$static"
convert -size 1x1 xc:gray "$static/tiny.jpg"
# 1,000 different pictures of 500 KB for categories 1 (HTTP) and 5 (HTTPS).
python3 - "$pictures" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(1000):
    data = b"\xff\xd8\xff\xe0" + os.urandom(512000 - 4)
    path = os.path.join(root, "yingshi", "large-%04d.jpg" % i)
    with open(path, "wb") as f:
        f.write(data)
    os.link(path, os.path.join(root, "erciyuan", "large-%04d.jpg" % i))
EOF
cp "$pictures/yingshi/large-0000.jpg" "$static/large.jpg"
# The floor for many pictures: the same 1,000 files as static files, asked at
# random (reading 500 MB rather than one file's 500 KB over and over costs
# nginx memory bandwidth, whoever chooses).
mkdir "$static/large"
ln "$pictures"/yingshi/large-*.jpg "$static/large/"
{
    echo "paths = {"
    for f in "$static"/large/*.jpg; do echo "  \"/large/$(basename "$f")\","; done
    echo "}"
    echo "request = function()"
    echo "  return wrk.format(nil, paths[math.random(#paths)])"
    echo "end"
} >"$work/static-large.lua"
# Host B: 20 photos of 20 sizes from 2560x1600 down to 1952x1144 (each is
# scaled once per size asked).
convert -size 2560x1600 -seed 1 plasma:fractal -quality 90 "$work/photo.jpg"
for i in $(seq 0 19); do
    convert "$work/photo.jpg" -resize "$((2560 - 32 * i))x$((1600 - 24 * i))!" -quality 90 \
        "$pictures/suiji/photo-$i.jpg"
done
convert "$work/photo.jpg" -resize '1920x1080^' -gravity center -extent 1920x1080 -quality 90 \
    "$static/b1920.jpg"

# fill_folder <folder> <count>: <count> files of their own, each the 1x1
# picture with a comment that makes it differ.
fill_folder() {
    mkdir -p "$1"
    python3 - "$1" "$static/tiny.jpg" "$2" <<'EOF'
import os, sys
folder, tiny, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = open(tiny, "rb").read()
for i in range(count):
    mark = b"picture %08d" % i
    with open(os.path.join(folder, "p%06d.jpg" % i), "wb") as f:
        f.write(base[:2] + b"\xff\xfe" + (len(mark) + 2).to_bytes(2, "big") + mark + base[2:])
EOF
}

# fill_sizes <folder> <sizes>: one photo (a JPEG's frame header, no image data:
# the redirect mode never opens it) of each of <sizes> sizes, on a grid from
# 1000x600 to 2600x1600; one size alone is 2560x1600.
fill_sizes() {
    mkdir -p "$1"
    python3 - "$1" "$2" <<'EOF'
import math, os, sys
folder, count = sys.argv[1], int(sys.argv[2])
side = math.ceil(math.sqrt(count))
for k in range(count):
    if count == 1:
        w, h = 2560, 1600
    else:
        w, h = 1000 + (k % side) * (1600 // side), 600 + (k // side) * (1000 // side)
    header = b"\xff\xd8\xff\xc0\x00\x11\x08" + h.to_bytes(2, "big") + w.to_bytes(2, "big") + b"\x03"
    with open(os.path.join(folder, "photo-%05d.jpg" % k), "wb") as f:
        f.write(header + b" photo %d" % k)
EOF
}

"$root/scripts/local-ca.sh" "$work/pki" >/dev/null
cert=$work/pki/localhost.pem
key=$work/pki/localhost.key

# ---- servers ----
# wait_http <pid> <url> [curl options]: until it answers at all.
wait_http() {
    local pid=$1 url=$2
    shift 2
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || return 1
        curl -s -o /dev/null "$@" "$url" && return 0
        sleep 0.1
    done
    return 1
}
start() {
    local name=$1 url=$2
    shift 2
    "$@" >"$logs/sizes-$name-nginx.log" 2>&1 &
    pids+=($!)
    wait_http "$!" "$url" --cacert "$work/pki/ca.pem" ||
        fail "$name did not start; see $logs/sizes-$name-nginx.log"
    say "$name: pid $!, log $logs/sizes-$name-nginx.log"
}

# The floor: the same nginx serving the pictures as static files.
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
        listen 127.0.0.1:$static_https ssl;
        ssl_certificate "$cert";
        ssl_certificate_key "$key";
        include wallpaper/tls.conf;
        root "$static";
        add_header Cache-Control "no-store" always;
        location /sized-a/ {
            root "$work";
        }
        location /sized-b/ {
            root "$work";
        }
    }
}
EOF
ln -s "$root/service" "$work/static-run/wallpaper"
start static "http://127.0.0.1:$static_http/tiny.jpg" \
    nginx -p "$work/static-run" -c "$work/static-run/nginx.conf" -e stderr
fill_folder "$pictures/nvsheng" 10
# Folders of 10 to 100,000 pictures under two more roots, each served by a
# service of its own (host A's three categories, and one more).
read -r sized_a_http sized_b_http < <(free_ports 2)
fill_folder "$work/sized-a/yingshi" 10
fill_folder "$work/sized-a/nvsheng" 1000
fill_folder "$work/sized-a/fengjing" 10000
fill_folder "$work/sized-b/fengjing" 100000
# The floor's own cost of many names: nginx sending a random one of the 10
# or of the 100,000 names as static files.
for folder in sized-a/yingshi sized-b/fengjing; do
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
declare -A folder_url=(
    [10]="http://127.0.0.1:$sized_a_http/api/yingshi/img.php"
    [1000]="http://127.0.0.1:$sized_a_http/api/nvsheng/img.php"
    [10000]="http://127.0.0.1:$sized_a_http/api/fengjing/img.php"
    [100000]="http://127.0.0.1:$sized_b_http/api/fengjing/img.php"
)
start sized-a "http://127.0.0.1:$sized_a_http/" \
    scripts/serve-pictures.sh --pictures "$work/sized-a" --address 127.0.0.1 --http-port "$sized_a_http"
start sized-b "http://127.0.0.1:$sized_b_http/" \
    scripts/serve-pictures.sh --pictures "$work/sized-b" --address 127.0.0.1 --http-port "$sized_b_http"
sized_b_script_pid=${pids[-1]}
start service "http://127.0.0.1:$service_http/" \
    scripts/serve-pictures.sh --pictures "$pictures" --address 127.0.0.1 \
    --http-port "$service_http" --https-port "$service_https" --cert "$cert" --key "$key" \
    --access-log "$work/service-access.log"
service_script_pid=${pids[-1]}
# Host B's choice against the number of photo sizes: an origin in the
# redirect mode (the choice alone, no scaling) for each.
photo_sizes=(1 1000 10000)
declare -A sizes_http=()
for count in "${photo_sizes[@]}"; do
    fill_sizes "$work/by-sizes-$count/suiji" "$count"
    sizes_http[$count]=$(free_ports 1)
    start "by-sizes-$count" "http://127.0.0.1:${sizes_http[$count]}/" \
        scripts/serve-pictures.sh --pictures "$work/by-sizes-$count" --address 127.0.0.1 \
        --http-port "${sizes_http[$count]}" --redirect /
done

# The nginx processes under a script (master and its children).
nginx_pids() {
    local master
    for master in $(pgrep -P "$1" -x nginx); do
        echo "$master"
        pgrep -P "$master" || true
    done
}

# ---- load ----
# load <name> <url> [wrk options]: wrk for $seconds s, Connection: close
# (scripts/load-tools.sh's run_wrk: only good answers count; with
# WRK_EXPECT=302 a good answer is a 302 with a Location). A socket error or
# any other answer stops the benchmark.
load() {
    local name=$1 url=$2 log
    shift 2
    log=$logs/sizes-$name.log
    run_wrk "$log" -t "${THREADS:-2}" -c "${CONNECTIONS:-$connections}" -d "${seconds}s" --latency \
        -H "Connection: close" "$@" "$url" || fail "$name failed on $url; see $log"
    say "$name: $(rps "$name") good answers/s"
}
# Good answers per second.
rps() { wrk_rate "$logs/sizes-$1.log"; }
latency_ms() {
    awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = u == "us" ? 0.001 : u == "s" ? 1000 : 1; printf "%.1f", v * f }' "$logs/sizes-$1.log"
}
# The mean of two rounds' requests/s, and the median of three.
rps2() { awk -v a="$(rps "$1-1")" -v b="$(rps "$1-2")" 'BEGIN { printf "%.0f", (a + b) / 2 }'; }
rps3() { printf '%s\n' "$(rps "$1-1")" "$(rps "$1-2")" "$(rps "$1-3")" | sort -g | sed -n 2p; }
# p99 of the first round.
p99_of() { if [ -f "$logs/sizes-$1.log" ]; then latency_ms "$1" 99%; else latency_ms "$1-1" 99%; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b ? "yes" : "no") }'; }
programs() { awk -v r="$1" -v i="$interval" 'BEGIN { printf "%d", r * i }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Until every folder is indexed (a folder's index is published whole).
wait_good() {
    local url
    for url in "$@"; do
        for _ in $(seq 600); do
            [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = "${WANT:-200}" ] && continue 2
            sleep 0.1
        done
        fail "$url never answered ${WANT:-200}"
    done
}
wait_good "${folder_url[@]}"
for count in "${photo_sizes[@]}"; do WANT=302 wait_good "http://127.0.0.1:${sizes_http[$count]}/1920/1080/"; done

# The service with 100,000 pictures and no request at all: the CPU its nginx
# processes take over 2 minutes.
# (from the scheduler's count of the time on a CPU, in nanoseconds: the tick
# counts of /proc/<pid>/stat are too coarse for so little)
cpu_of() { # <script pid>: CPU seconds so far of the nginx processes under it
    local pid
    for pid in $(nginx_pids "$1"); do
        cat "/proc/$pid/schedstat" 2>/dev/null || true
    done | awk '{ n += $1 } END { printf "%.3f", n / 1e9 }'
}
idle_seconds=${BENCH_IDLE_SECONDS:-120}
sleep 5
say "the service with 100,000 pictures, no request, for $idle_seconds s"
idle_before=$(cpu_of "$sized_b_script_pid")
sleep "$idle_seconds"
idle_cpu=$(awk -v a="$(cpu_of "$sized_b_script_pid")" -v b="$idle_before" 'BEGIN { printf "%.3f", a - b }')
say "idle: $idle_cpu s of CPU"

# Folders of 10 to 100,000 pictures, beside the static 1x1 picture and nginx
# sending a random one of the same names: three rounds, every size and the
# floors in turn (more than 2 minutes in all); the median round stands.
sizes=(10 1000 10000 100000)
for round in 1 2 3; do
    load "static-tiny-$round" "http://127.0.0.1:$static_http/tiny.jpg"
    load "static-names-10-$round" "http://127.0.0.1:$static_http/" -s "$work/sized-a.lua"
    load "static-names-100000-$round" "http://127.0.0.1:$static_http/" -s "$work/sized-b.lua"
    for count in "${sizes[@]}"; do
        load "folder-$count-$round" "${folder_url[$count]}"
    done
done
# The index's shared memory for the folder of 100,000 pictures, from an nginx
# of its own that indexes it (picture_index.memory()), then again after a
# picture is added: the most it held is while the new index and the old were
# both there.
mkdir -p "$work/memory-run"
ln -s "$root/service" "$work/memory-run/wallpaper"
cat >"$work/memory-run/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
worker_processes 1;
daemon off;
pid $work/memory-run/nginx.pid;
error_log stderr warn;
events {
    worker_connections 64;
}
http {
    access_log off;
    client_body_temp_path $work/memory-run/client_body;
    proxy_temp_path $work/memory-run/proxy;
    fastcgi_temp_path $work/memory-run/fastcgi;
    uwsgi_temp_path $work/memory-run/uwsgi;
    scgi_temp_path $work/memory-run/scgi;
    lua_package_path "$work/memory-run/wallpaper/?.lua;;";
    include wallpaper/http.conf;
    init_worker_by_lua_block { require("picture_index").watch("$work/sized-b") }
    server {
        listen 127.0.0.1:$memory_http;
        # Named in http.conf, set by pictures.conf, which this server leaves out.
        set \$picture_cache "";
        location = /memory {
            content_by_lua_block {
                local index = require("picture_index")
                local _, _, count = index.current("$work/sized-b/fengjing")
                local in_use, most, capacity = index.memory()
                ngx.say(count or 0, " ", in_use or 0, " ", most or 0, " ", capacity)
            }
        }
    }
}
EOF
start memory "http://127.0.0.1:$memory_http/memory" \
    nginx -p "$work/memory-run" -c "$work/memory-run/nginx.conf" -e stderr
memory_pid=${pids[-1]}
memory_when() { # <pictures>: the line of /memory once that many are indexed
    local line
    for _ in $(seq 600); do
        line=$(curl -s "http://127.0.0.1:$memory_http/memory")
        [ "${line%% *}" = "$1" ] && echo "$line" && return 0
        sleep 0.1
    done
    fail "the memory nginx never indexed $1 pictures"
}
memory_first=$(memory_when 100000)
cp "$static/tiny.jpg" "$work/sized-b/fengjing/added.jpg"
memory_after=$(memory_when 100001)
rm "$work/sized-b/fengjing/added.jpg"
kill -TERM "$memory_pid"
wait "$memory_pid" 2>/dev/null || true
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
index_mb=$(mb "$(echo "$memory_first" | cut -d' ' -f2)")
index_peak_mb=$(mb "$(echo "$memory_after" | cut -d' ' -f3)")
say "index of 100,000 pictures: $index_mb MB of shared memory, $index_peak_mb MB at most"

# Host B's choice against the number of photo sizes (the redirect mode:
# the usual size, and one other size that is kept once worked out), two
# rounds in turn; the mean stands.
for round in 1 2; do
    for count in "${photo_sizes[@]}"; do
        WRK_EXPECT=302 load "b-usual-$count-$round" "http://127.0.0.1:${sizes_http[$count]}/1920/1080/"
        WRK_EXPECT=302 load "b-other-$count-$round" "http://127.0.0.1:${sizes_http[$count]}/1366/768/"
    done
done

# The index worker's private memory with 100,000 pictures.
index_kib=0
for pid in $(nginx_pids "$sized_b_script_pid"); do
    kib=$(awk '/^RssAnon/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kib:-0}" -gt "$index_kib" ] && index_kib=$kib
done

# 1,000 pictures of 500 KB, HTTP (host A) and HTTPS (host C), two rounds in
# turn with their floors; the mean stands.
load static-one-500k-http "http://127.0.0.1:$static_http/large.jpg"
for round in 1 2; do
    load "static-500k-http-$round" "http://127.0.0.1:$static_http/" -s "$work/static-large.lua"
    load "service-500k-http-$round" "http://127.0.0.1:$service_http/api/yingshi/img.php"
    load "static-500k-https-$round" "https://localhost:$static_https/" -s "$work/static-large.lua"
    load "service-500k-https-$round" "https://localhost:$service_https/img/acg.php"
done

# Host B at steady state: every photo scaled once, then answered from the
# cache.
say "warming host B's cache (20 photos)"
for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$service_http/1920/1080/"
done
for round in 1 2; do
    load "static-b1920-$round" "http://127.0.0.1:$static_http/b1920.jpg"
    load "service-b1920-$round" "http://127.0.0.1:$service_http/1920/1080/"
done

# A flood of odd sizes (50 a second, each size new, so each is worked out and
# scaled, or refused) beside a light load on category 5 (2 connections,
# HTTPS, 500 KB); /1920/1080/ is asked once a second meanwhile. The cache is
# cold: every photo changed (a new version), so 1920x1080 is scaled anew. The
# workers' peak memory is counted from the flood's start.
THREADS=1 CONNECTIONS=2 load calm-c5 "https://localhost:$service_https/img/acg.php"
touch "$pictures"/suiji/*.jpg
sleep 2
scalings() { grep -c 'width=1920&height=1080 ' "$work/service-access.log" || true; }
scalings_before=$(scalings)
python3 - "http://127.0.0.1:$service_http" "$((seconds + 2))" $(nginx_pids "$service_script_pid") \
    >"$logs/sizes-flood.log" 2>&1 <<'EOF' &
import random, sys, threading, time, urllib.request, urllib.error
base, duration, pids = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
# Each nginx process's private memory (RssAnon), sampled every 50 ms.
peak, done = {}, False
def sample():
    while not done:
        for pid in pids:
            try:
                with open("/proc/%s/status" % pid) as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            peak[pid] = max(peak.get(pid, 0), int(line.split()[1]))
            except OSError:
                pass
        time.sleep(0.05)
sampler = threading.Thread(target=sample)
sampler.start()
counts, usual, lock = {}, {}, threading.Lock()
def ask(path, into):
    try:
        with urllib.request.urlopen(base + path, timeout=30) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    except Exception:
        status = "error"
    with lock:
        into[status] = into.get(status, 0) + 1
threads, start, n = [], time.monotonic(), 0
while time.monotonic() - start < duration:
    w, h = random.randint(16, 2560), random.randint(16, 1600)
    t = threading.Thread(target=ask, args=("/%d/%d/" % (w, h), counts))
    t.start()
    threads.append(t)
    if n % 50 == 0:
        t = threading.Thread(target=ask, args=("/1920/1080/", usual))
        t.start()
        threads.append(t)
    n += 1
    time.sleep(max(0, start + n / 50 - time.monotonic()))
for t in threads:
    t.join()
done = True
sampler.join()
print("peak_kib", max(peak.values()))
print("odd", n, " ".join("%s:%d" % kv for kv in sorted(counts.items(), key=str)))
print("usual", " ".join("%s:%d" % kv for kv in sorted(usual.items(), key=str)))
EOF
flood_pid=$!
sleep 1
THREADS=1 CONNECTIONS=2 load flood-c5 "https://localhost:$service_https/img/acg.php"
wait "$flood_pid" || fail "the flood generator failed; see $logs/sizes-flood.log"
peak_kib=$(awk '/^peak_kib/ { print $2 }' "$logs/sizes-flood.log")
peak_mb=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
odd_line=$(grep '^odd' "$logs/sizes-flood.log")
usual_line=$(grep '^usual' "$logs/sizes-flood.log")
sleep 0.5
usual_scaled=$(($(scalings) - scalings_before))
usual_ok=$(echo "$usual_line" | tr ' ' '\n' | awk -F: '$1 == 200 { print $2 }')
usual_all=$(echo "$usual_line" | tr ' ' '\n' | awk -F: 'NF == 2 { n += $2 } END { print n + 0 }')
say "flood: $odd_line; $usual_line ($usual_scaled scaled); peak worker memory $peak_mb MB"

# The redirect mode: the origin answering choices with redirects, and a
# caching edge (tests/service/edge.sh) sending the pictures from its cache.
start origin "http://127.0.0.1:$origin_http/" \
    scripts/serve-pictures.sh --pictures "$pictures" --address 127.0.0.1 \
    --http-port "$origin_http" --redirect /
start edge "http://127.0.0.1:$edge_http/" \
    tests/service/edge.sh --origin-http "$origin_http" --http-port "$edge_http" \
    --log "$work/edge-access.log"
sleep 2
WRK_EXPECT=302 load origin-redirect "http://127.0.0.1:$origin_http/api/yingshi/img.php"
# Every stable URL once through the edge, then random ones from its cache.
python3 - "$origin_http" "$edge_http" "$work/stable.lua" <<'EOF'
import http.client, sys
origin, edge, script = sys.argv[1], sys.argv[2], sys.argv[3]
def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", int(port))
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    return r
seen = set()
for _ in range(20000):
    if len(seen) == 1000:
        break
    seen.add(get(origin, "/api/yingshi/img.php").getheader("Location"))
for path in seen:
    if get(edge, path).status != 200:
        sys.exit("the edge did not answer " + path)
with open(script, "w") as f:
    f.write("paths = {\n%s}\n" % "".join('  "%s",\n' % p for p in sorted(seen)))
    f.write("request = function()\n  return wrk.format(nil, paths[math.random(#paths)])\nend\n")
EOF
edge_lines=$(wc -l <"$work/edge-access.log")
load edge-500k "http://127.0.0.1:$edge_http/" -s "$work/stable.lua"
sleep 0.5
edge_requests=$(tail -n +"$((edge_lines + 1))" "$work/edge-access.log" | wc -l)
edge_misses=$(tail -n +"$((edge_lines + 1))" "$work/edge-access.log" | grep -vc ' HIT ' || true)

# ---- the figures ----
# They go into docs/performance.md between its marker lines; the text around
# them is the document's own.
# shellcheck source=scripts/figures.sh
. "$root/scripts/figures.sh"
doc=$root/docs/performance.md
r10=$(rps3 folder-10)
r100k=$(rps3 folder-100000)
floor_tiny=$(rps3 static-tiny)
row() { printf '| %s | %s | %s |\n' "$@"; }
# One run's or two rounds' requests/s (mean).
rps_of() { if [ -f "$logs/sizes-$1.log" ]; then rps "$1"; else rps2 "$1"; fi; }

sizes_run_figures() {
    echo "Run: $(date -u '+%Y-%m-%d %H:%M UTC'), load average before $load_before (the machine is"
    echo "shared); nginx $(nginx -v 2>&1 | sed 's|.*nginx/||'), wrk $(wrk -v 2>&1 | head -n1 | awk '{ print $2 }'), $seconds s per run."
}

sizes_folders_figures() {
    local count s
    echo "| pictures in the folder | service req/s | static file req/s | service cost ÷ floor | programs per machine |"
    echo "|---|---|---|---|---|"
    for count in "${sizes[@]}"; do
        s=$(rps3 "folder-$count")
        printf '| %s | %s | %s | %s× | %s |\n' "$(printf "%'d" "$count")" "$s" "$floor_tiny" \
            "$(ratio "$floor_tiny" "$s")" "$(programs "$s")"
    done
}

sizes_names_figures() {
    local names10 names100k
    names10=$(rps3 static-names-10)
    names100k=$(rps3 static-names-100000)
    echo "$names10 requests/s among 10 names, $names100k among 100,000 ($(ratio "$names100k" "$names10")×)."
}

sizes_roads_figures() {
    line() { # name what floor-name
        local s f
        s=$(rps_of "$1")
        if [ -n "$3" ]; then f=$(rps_of "$3"); else f=""; fi
        printf '| %s | %s | %s ms | %s | %s | %s |\n' "$2" "$s" "$(p99_of "$1")" "${f:--}" \
            "$([ -n "$f" ] && ratio "$s" "$f" || echo -)" "$(programs "$s")"
    }
    echo "| run | requests/s | p99 | static floor req/s | ÷ floor | programs per machine |"
    echo "|---|---|---|---|---|---|"
    line static-one-500k-http "(nginx sending one 500 KB file over and over, HTTP)" ""
    line service-500k-http "1,000 pictures of 500 KB, HTTP (host A)" static-500k-http
    line service-500k-https "1,000 pictures of 500 KB, HTTPS (host C, ECDSA)" static-500k-https
    line service-b1920 "host B /1920/1080/, 20 photos of 20 sizes, from its cache" static-b1920
    line calm-c5 "category 5 alone, 2 connections" ""
    line flood-c5 "category 5, 2 connections, beside the flood" ""
    line origin-redirect "redirect mode: the origin's 302s (host A)" static-tiny-1
    line edge-500k "redirect mode: the edge's cached 500 KB pictures" static-500k-http
    echo
    echo "The flood: $odd_line (status:count); /1920/1080/ meanwhile: $usual_line. Highest"
    echo "private memory (RssAnon, sampled every 50 ms) of any nginx process during the"
    echo "flood: $peak_mb MB. The edge run: $edge_misses of its $edge_requests requests were not"
    echo "cache hits. The worker that keeps the index of a folder of 100,000 pictures:"
    echo "$(awk -v k="$index_kib" 'BEGIN { printf "%.1f", k / 1024 }') MB private memory."
}

sizes_index_figures() {
    echo "- shared memory of the index of 100,000 pictures: **$index_mb MB**; at most **$index_peak_mb MB**"
    echo "  while it was replaced (a picture added: the new index is written before the old"
    echo "  one goes), of the $(mb "$(echo "$memory_first" | cut -d' ' -f4)") MB of \`lua_shared_dict wallpaper_index\`;"
    echo "- the nginx processes' CPU with 100,000 pictures and no request, over $idle_seconds s: **$idle_cpu s**."
}

sizes_hostb_figures() {
    local count u o
    echo "| photo sizes in suiji/ | /1920/1080/ req/s | ÷ at 1 size | /1366/768/ req/s | ÷ at 1 size |"
    echo "|---|---|---|---|---|"
    for count in "${photo_sizes[@]}"; do
        u=$(rps2 "b-usual-$count")
        o=$(rps2 "b-other-$count")
        printf '| %s | %s | %s | %s | %s |\n' "$(printf "%'d" "$count")" "$u" \
            "$(ratio "$u" "$(rps2 b-usual-1)")" "$o" "$(ratio "$o" "$(rps2 b-other-1)")"
    done
}

missed=""
# goal <what> <figure> <met: yes or no>: a row of the table; a missed goal
# makes the benchmark fail once the figures are written.
goal() {
    row "$1" "$2" "$3"
    [ "$3" = yes ] || missed+="; $1 ($2)"
}

sizes_goals_figures() {
    local count r min_floor="" p99 flat names usual_met
    for count in "${sizes[@]}"; do
        r=$(ratio "$(rps3 "folder-$count")" "$floor_tiny")
        if [ -z "$min_floor" ] || awk -v a="$r" -v b="$min_floor" 'BEGIN { exit !(a < b) }'; then
            min_floor=$r
        fi
    done
    flat=$(ratio "$r100k" "$r10")
    names=$(ratio "$r100k" "$(rps3 static-names-100000)")
    echo "| goal | figure | met |"
    echo "|---|---|---|"
    goal "req/s at 100,000 pictures ≥ 0.8 × at 10" "$flat ($r100k / $r10)" "$(at_least "$flat" 0.8)"
    goal "req/s at 100,000 pictures ≥ 0.9 × nginx sending a random one of the same names" \
        "$names ($r100k / $(rps3 static-names-100000))" "$(at_least "$names" 0.9)"
    goal "nginx's CPU with 100,000 pictures and no request, over $idle_seconds s, ≤ 0.1 s" "$idle_cpu s" \
        "$(awk -v c="$idle_cpu" 'BEGIN { print (c <= 0.1 ? "yes" : "no") }')"
    goal "service ≥ 0.67 × static file, every folder size (1x1)" "lowest $min_floor" "$(at_least "$min_floor" 0.67)"
    for count in "${photo_sizes[@]:1}"; do
        r=$(ratio "$(rps2 "b-usual-$count")" "$(rps2 b-usual-1)")
        goal "host B /1920/1080/ at $(printf "%'d" "$count") photo sizes ≥ 0.8 × at 1" "$r" "$(at_least "$r" 0.8)"
        r=$(ratio "$(rps2 "b-other-$count")" "$(rps2 b-other-1)")
        goal "host B /1366/768/ at $(printf "%'d" "$count") photo sizes ≥ 0.8 × at 1" "$r" "$(at_least "$r" 0.8)"
    done
    r=$(ratio "$(rps2 service-500k-http)" "$(rps2 static-500k-http)")
    goal "service ≥ 0.67 × static file, 500 KB over HTTP" "$r" "$(at_least "$r" 0.67)"
    r=$(ratio "$(rps2 service-500k-https)" "$(rps2 static-500k-https)")
    goal "service ≥ 0.67 × static file, 500 KB over HTTPS" "$r" "$(at_least "$r" 0.67)"
    p99=$(latency_ms flood-c5 99%)
    goal "category 5's p99 under 100 ms beside 50 odd sizes a second" "$p99 ms (alone: $(latency_ms calm-c5 99%) ms)" \
        "$(awk -v p="$p99" 'BEGIN { print (p < 100 ? "yes" : "no") }')"
    goal "no nginx process past 64 MB (private) during the flood" "$peak_mb MB" \
        "$(awk -v m="$peak_mb" 'BEGIN { print (m < 64 ? "yes" : "no") }')"
    usual_met=no
    [ "${usual_ok:-0}" = "$usual_all" ] && [ "$usual_all" -gt 0 ] && [ "$usual_scaled" -gt 0 ] && usual_met=yes
    goal "/1920/1080/ answering during the flood, the cache cold" \
        "${usual_ok:-0} of $usual_all answered 200, $usual_scaled of them scaled then" "$usual_met"
}

for block in sizes-run sizes-folders sizes-names sizes-index sizes-hostb sizes-roads sizes-goals; do
    "${block//-/_}_figures" >"$work/$block.md"
    put_figures "$doc" "$block" "$work/$block.md"
    cat "$work/$block.md"
done
say "wrote the figures at real sizes into $doc"
[ -z "$missed" ] || fail "goals missed${missed}"
