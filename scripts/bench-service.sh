#!/usr/bin/env bash
# Measures the picture service (scripts/serve-pictures.sh, nginx) answering the
# way the program asks, a new connection for every request, and writes the
# figures of the section "Picture service capacity" of docs/performance.md
# between its marker lines (the text is the document's own). Fails when a load
# run fails: any socket error, any answer but a 2xx. Load goes to loopback
# only, for a bounded time.
# Takes about 4 minutes.
#
#   scripts/bench-service.sh
#
# BENCH_SERVICE_SECONDS: length of each load run (10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SERVICE_SECONDS:-10}
# The service with the ECDSA certificate on 47812 (HTTP) and 47813 (HTTPS),
# the one with the RSA certificate on 47814 and 47815.
declare -A http_port=([ecdsa]=47812 [rsa]=47814) https_port=([ecdsa]=47813 [rsa]=47815)
handshake_rounds=${BENCH_SERVICE_ROUNDS:-5}
handshake_requests=${BENCH_SERVICE_HANDSHAKES:-3000}
connections=16
interval=6
logs=$root/build/bench-logs
mkdir -p "$logs"

work=$(mktemp -d /tmp/wallpaper-bench-service.XXXXXX)
chmod 755 "$work"
declare -A service_pid=()
stop_services() {
    local pid
    for pid in "${service_pid[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap 'stop_services; rm -rf "$work"' EXIT
say() { echo "bench-service: $*"; }
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"

for tool in wrk ab nginx openssl convert; do
    command -v "$tool" >/dev/null || {
        echo "bench-service: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    }
done

# The pictures: 500 KB for categories 1 (HTTP) and 5 (HTTPS), 100 bytes for
# the handshake measurement, a 2560x1600 photo for host B's scaling.
pictures=$work/pictures
mkdir -p "$pictures"/{yingshi,erciyuan,nvsheng,suiji}
picture() { { printf '\xff\xd8\xff\xe0'; head -c "$(($2 - 4))" /dev/urandom; } >"$1"; }
picture "$pictures/yingshi/large.jpg" 512000
picture "$pictures/erciyuan/large.jpg" 512000
picture "$pictures/nvsheng/tiny.jpg" 100
convert -size 2560x1600 -seed 1 plasma:fractal -quality 90 "$pictures/suiji/photo.jpg"

# Host C's two kinds of certificate, each under a CA of its own.
certificate() {
    local name=$1
    shift
    openssl req -x509 -nodes -days 2 -subj "/CN=bench CA $name" -keyout "$work/$name-ca.key" \
        -out "$work/$name-ca.pem" -newkey "$@" 2>/dev/null
    openssl req -nodes -subj /CN=localhost -keyout "$work/$name.key" -out "$work/$name.csr" \
        -newkey "$@" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA "$work/$name-ca.pem" -CAkey "$work/$name-ca.key" \
        -CAcreateserial -days 2 -extfile <(echo subjectAltName=DNS:localhost) \
        -out "$work/$name.pem" 2>/dev/null
}
certificate ecdsa ec -pkeyopt ec_paramgen_curve:P-256
certificate rsa rsa:2048

# start_service <ecdsa|rsa>
start_service() {
    scripts/serve-pictures.sh --pictures "$pictures" --address 127.0.0.1 \
        --http-port "${http_port[$1]}" --https-port "${https_port[$1]}" \
        --cert "$work/$1.pem" --key "$work/$1.key" >"$logs/service-nginx-$1.log" 2>&1 &
    service_pid[$1]=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:${http_port[$1]}/" && return
        sleep 0.1
    done
    echo "bench-service: the service did not start; see $logs/service-nginx-$1.log" >&2
    exit 1
}

# CPU seconds (user + system) used so far by one service's nginx (the
# choosing one and host B's scaler), masters and workers: nginx_cpu <ecdsa|rsa>.
nginx_cpu() {
    local master pids="" ticks
    for master in $(pgrep -P "${service_pid[$1]}" -x nginx); do
        pids+=" $master $(pgrep -P "$master" | tr '\n' ' ')"
    done
    ticks=0
    for pid in $pids; do
        ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

# load <name> <ecdsa|rsa> <url> [wrk options]: wrk for $seconds s with
# Connection: close (a TLS handshake for every HTTPS request, as the program
# makes), with nginx's CPU time.
load() {
    local name=$1 service=$2 url=$3 before after
    shift 3
    before=$(nginx_cpu "$service")
    run_wrk "$logs/service-$name.log" -t 2 -c "$connections" -d "${seconds}s" --latency \
        -H "Connection: close" "$@" "$url" || exit 1
    after=$(nginx_cpu "$service")
    echo "nginx_cpu_seconds $(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }')" \
        >>"$logs/service-$name.log"
    say "$name: $(rps "$name") good answers/s"
}

# Figures from a wrk log: good answers per second, p50 and p99 in ms, errors,
# nginx CPU per request.
rps() { wrk_rate "$logs/service-$1.log"; }
latency_ms() {
    awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = u == "us" ? 0.001 : u == "s" ? 1000 : 1; printf "%.2f", v * f }' "$logs/service-$1.log"
}
errors() {
    awk '/Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } /^bad_answers/ { n += $2 }
        END { print n + 0 }' "$logs/service-$1.log"
}
# Per request that got its picture: failed ones do not spread the cost.
cpu_ms_per_request() {
    awk -v r="$(wrk_successes "$logs/service-$1.log")" '/nginx_cpu_seconds/ { c = $2 }
        END { printf "%.3f", (r > 0 ? c * 1000 / r : 0) }' "$logs/service-$1.log"
}

# nginx's CPU seconds over the run's length: how many cores it kept busy.
cores_busy() {
    awk -v s="$seconds" '/nginx_cpu_seconds/ { printf "%.2f", $2 / s }' "$logs/service-$1.log"
}

# per_request_ms <ecdsa|rsa> <url>: nginx's CPU milliseconds per request that
# succeeded, of $handshake_requests requests by ab (a new connection each, 4 at
# a time). Fails when ab fails.
per_request_ms() {
    local before after succeeded
    before=$(nginx_cpu "$1")
    succeeded=$(run_ab "$logs/service-handshakes.log" -q -n "$handshake_requests" -c 4 "$2") ||
        return 1
    after=$(nginx_cpu "$1")
    awk -v a="$after" -v b="$before" -v n="$succeeded" 'BEGIN { printf "%.4f", (a - b) * 1000 / n }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start_service ecdsa
start_service rsa
say "each run: wrk, 2 threads, $connections connections, $seconds s, Connection: close"
load http-500k ecdsa "http://127.0.0.1:${http_port[ecdsa]}/api/yingshi/img.php"
# The two certificates take turns, 3 rounds; the round with the median
# requests/s stands for each.
for round in 1 2 3; do
    for kind in ecdsa rsa; do
        load "https-$kind-500k-$round" "$kind" "https://localhost:${https_port[$kind]}/img/acg.php"
    done
done
for kind in ecdsa rsa; do
    median_round=$(for round in 1 2 3; do
        echo "$(rps "https-$kind-500k-$round") $round"
    done | sort -g | sed -n 2p | cut -d' ' -f2)
    cp "$logs/service-https-$kind-500k-$median_round.log" "$logs/service-https-$kind-500k.log"
done
load http-tiny ecdsa "http://127.0.0.1:${http_port[ecdsa]}/api/nvsheng/img.php"
# Scaling takes long per request: fewer at once, and time to finish.
connections=2 load scaled-1920 ecdsa "http://127.0.0.1:${http_port[ecdsa]}/1920/1080/" --timeout 20s
mv "$pictures/suiji/photo.jpg" "$work/photo.jpg"
convert "$work/photo.jpg" -resize '1920x1080^' -gravity center -extent 1920x1080 -quality 90 \
    "$pictures/suiji/exact.jpg"
# The service counts changed pictures within three seconds.
sleep 4
load exact-1920 ecdsa "http://127.0.0.1:${http_port[ecdsa]}/1920/1080/"

# The handshake: the same 100-byte picture over HTTPS (host C) and over HTTP
# (host A), the two certificates taking turns, $handshake_rounds rounds.
rm "$pictures/erciyuan/large.jpg"
cp "$pictures/nvsheng/tiny.jpg" "$pictures/erciyuan/tiny.jpg"
sleep 4
: >"$logs/service-handshakes.log"
declare -A costs=([ecdsa]="" [rsa]="" [http]="")
for round in $(seq "$handshake_rounds"); do
    for kind in ecdsa rsa; do
        cost=$(per_request_ms "$kind" "https://localhost:${https_port[$kind]}/img/acg.php") || exit 1
        costs[$kind]+=" $cost"
    done
    cost=$(per_request_ms ecdsa "http://127.0.0.1:${http_port[ecdsa]}/api/nvsheng/img.php") || exit 1
    costs[http]+=" $cost"
    say "handshake round $round: ecdsa${costs[ecdsa]##* } rsa${costs[rsa]##* } http${costs[http]##* } ms"
done
{
    for kind in ecdsa rsa http; do echo "cpu_ms_per_request $kind${costs[$kind]}"; done
} >>"$logs/service-handshakes.log"
stop_services
openssl speed -seconds 2 ecdsap256 rsa2048 >"$logs/service-openssl-speed.log" 2>/dev/null || true

# ---- the section ----
handshake_ms() {
    awk -v t="$(echo "${costs[$1]}" | median)" -v h="$(echo "${costs[http]}" | median)" \
        'BEGIN { printf "%.3f", t - h }'
}
ecdsa_handshake=$(handshake_ms ecdsa)
rsa_handshake=$(handshake_ms rsa)
rsa_sign=$(awk '/^rsa 2048 bits/ { print $6 }' "$logs/service-openssl-speed.log")
ecdsa_sign=$(awk '/^ *256 bits ecdsa \(nistp256\)/ { print $7 }' "$logs/service-openssl-speed.log")
# Programs served: each asks once per interval (6 s, plus its own fetch time).
programs() { awk -v r="$(rps "$1")" -v i="$interval" 'BEGIN { printf "%d", r * i }'; }
# CPU bound programs for redirects over HTTPS: the median ECDSA round.
redirect_programs() {
    awk -v c="$(echo "${costs[ecdsa]}" | median)" -v i="$interval" -v n="$(nproc)" \
        'BEGIN { if (c > 0) printf "%d", n * 1000 / c * i; else print "n/a" }'
}
cpu_programs() {
    awk -v c="$(cpu_ms_per_request "$1")" -v i="$interval" -v n="$(nproc)" \
        'BEGIN { if (c > 0) printf "%d", n * 1000 / c * i; else print "n/a" }'
}
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }

# The figures go into docs/performance.md between its marker lines; the text
# around them is the document's own.
# shellcheck source=scripts/figures.sh
. "$root/scripts/figures.sh"
doc=$root/docs/performance.md

service_run_figures() {
    echo "Run: $(date -u '+%Y-%m-%d %H:%M UTC'), load average before $load_before (the machine is"
    echo "shared); nginx $(nginx -v 2>&1 | sed 's|.*nginx/||'), wrk $(wrk -v 2>&1 | head -n1 | awk '{ print $2 }'), 2 threads,"
    echo "$connections connections, $seconds s per run; ab $handshake_requests requests a run, $handshake_rounds rounds."
}

service_runs_figures() {
    local run what
    row "Run" "Requests/s" "p50 latency" "p99 latency" "Errors" "nginx CPU per request (cores busy)"
    row "---" "---" "---" "---" "---" "---"
    for run in http-500k https-ecdsa-500k https-rsa-500k http-tiny scaled-1920 exact-1920; do
        case $run in
            http-500k) what="HTTP, host A, 500 KB picture" ;;
            https-ecdsa-500k) what="HTTPS (ECDSA P-256), host C, 500 KB picture (median of 3)" ;;
            https-rsa-500k) what="HTTPS (RSA 2048), host C, 500 KB picture (median of 3)" ;;
            http-tiny) what="HTTP, host A, 100-byte picture (a redirect's size)" ;;
            scaled-1920) what="HTTP, host B /1920/1080/ from a 2560x1600 JPEG, scaled once, then from the cache (2 connections)" ;;
            exact-1920) what="HTTP, host B /1920/1080/ with 1920x1080 JPEGs (sent as they are)" ;;
        esac
        row "$what" "$(rps "$run")" "$(latency_ms "$run" 50%) ms" "$(latency_ms "$run" 99%) ms" \
            "$(errors "$run")" "$(cpu_ms_per_request "$run") ms ($(cores_busy "$run"))"
    done
}

service_handshake_figures() {
    echo "- ECDSA P-256: **$ecdsa_handshake ms** per handshake; per round, in ms per request:${costs[ecdsa]}"
    echo "- RSA 2048: **$rsa_handshake ms** per handshake; per round:${costs[rsa]}"
    echo "- HTTP, the same request without TLS, per round:${costs[http]}"
    echo "- \`openssl speed\` on one core: ECDSA P-256 ${ecdsa_sign:-n/a} signatures/s, RSA 2048"
    echo "  ${rsa_sign:-n/a} signatures/s"
}

service_programs_figures() {
    local run what
    echo "| Programs all on | Measured | CPU bound |"
    echo "| --- | --- | --- |"
    for run in https-ecdsa-500k https-rsa-500k http-500k scaled-1920 exact-1920; do
        case $run in
            https-ecdsa-500k) what="category 5 (start-up), HTTPS with ECDSA, 500 KB" ;;
            https-rsa-500k) what="category 5, HTTPS with RSA 2048, 500 KB" ;;
            http-500k) what="categories 1, 3, 4, HTTP, 500 KB" ;;
            scaled-1920) what="category 2 on host B, photos scaled once, then from the cache" ;;
            exact-1920) what="category 2 on host B, photos already 1920x1080" ;;
        esac
        echo "| $what | $(programs "$run") | $(cpu_programs "$run") |"
    done
}

service_redirects_figures() {
    echo "- over HTTP: about $(rps http-tiny) requests/s measured, $(programs http-tiny) to $(cpu_programs http-tiny) programs per"
    echo "  2-core origin;"
    echo "- over HTTPS (host C), a handshake each: about $(redirect_programs) programs (CPU bound)."
}

for block in service-run service-runs service-handshake service-programs service-redirects; do
    "${block//-/_}_figures" >"$work/$block.md"
    put_figures "$doc" "$block" "$work/$block.md"
done
say "wrote the picture service's figures into $doc"

# The same service at real sizes: large folders, 500 KB pictures, host B's
# cache and a flood of odd sizes, the redirect mode with an edge.
scripts/bench-service-sizes.sh
