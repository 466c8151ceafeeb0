#!/usr/bin/env bash
# Measures the picture service (scripts/serve-pictures.sh, nginx) answering the
# way the program asks, a new connection for every request, and writes the
# section "Picture service capacity" of docs/performance.md (the rest of the
# file is left as it is). Load goes to loopback only, for a bounded time.
# Takes about 2 minutes.
#
#   scripts/bench-service.sh
#
# BENCH_SERVICE_SECONDS: length of each load run (10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SERVICE_SECONDS:-10}
http_port=47812
https_port=47813
connections=16
interval=6
logs=$root/build/bench-logs
mkdir -p "$logs"

work=$(mktemp -d /tmp/wallpaper-bench-service.XXXXXX)
chmod 755 "$work"
service_pid=""
stop_service() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=""
    fi
}
trap 'stop_service; rm -rf "$work"' EXIT
say() { echo "bench-service: $*"; }

for tool in wrk nginx openssl convert; do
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

start_service() {
    scripts/serve-pictures.sh --pictures "$pictures" --address 127.0.0.1 \
        --http-port "$http_port" --https-port "$https_port" \
        --cert "$work/$1.pem" --key "$work/$1.key" >"$logs/service-nginx-$1.log" 2>&1 &
    service_pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$http_port/" && return
        sleep 0.1
    done
    echo "bench-service: the service did not start; see $logs/service-nginx-$1.log" >&2
    exit 1
}

# CPU seconds (user + system) used so far by nginx: its master and workers.
nginx_cpu() {
    local master pids ticks
    master=$(pgrep -P "$service_pid" -x nginx | head -n1)
    pids="$master $(pgrep -P "$master" | tr '\n' ' ')"
    ticks=0
    for pid in $pids; do
        ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

# load <name> <url>: wrk for $seconds s, Connection: close (a TLS handshake for
# every HTTPS request, as the program makes), with nginx's CPU time.
load() {
    local name=$1 url=$2 before after
    before=$(nginx_cpu)
    wrk -t 2 -c "$connections" -d "${seconds}s" --latency -H "Connection: close" "$url" \
        >"$logs/service-$name.log" 2>&1
    after=$(nginx_cpu)
    echo "nginx_cpu_seconds $(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }')" \
        >>"$logs/service-$name.log"
    say "$name: $(grep -E 'Requests/sec' "$logs/service-$name.log")"
}

# Figures from a wrk log: requests per second, p50 and p99 in ms, errors,
# requests, nginx CPU seconds.
rps() { awk '/Requests\/sec/ { printf "%.0f", $2 }' "$logs/service-$1.log"; }
latency_ms() {
    awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = u == "us" ? 0.001 : u == "s" ? 1000 : 1; printf "%.2f", v * f }' "$logs/service-$1.log"
}
requests() { awk '/requests in/ { print $1 }' "$logs/service-$1.log"; }
errors() {
    awk '/Socket errors/ { gsub(/,/, ""); print $4 + $6 + $8 + $10; found = 1 }
        /Non-2xx/ { n += $5 } END { if (!found) print n + 0 }' "$logs/service-$1.log"
}
cpu_ms_per_request() {
    awk -v c="$(awk '/nginx_cpu_seconds/ { print $2 }' "$logs/service-$1.log")" \
        -v r="$(requests "$1")" 'BEGIN { printf "%.3f", r > 0 ? c * 1000 / r : 0 }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "each run: wrk, 2 threads, $connections connections, $seconds s, Connection: close"
start_service ecdsa
load http-500k "http://127.0.0.1:$http_port/api/yingshi/img.php"
load https-ecdsa-500k "https://localhost:$https_port/img/acg.php"
load http-tiny "http://127.0.0.1:$http_port/api/nvsheng/img.php"
load scaled-1920 "http://127.0.0.1:$http_port/1920/1080/"
stop_service
start_service rsa
load https-rsa-500k "https://localhost:$https_port/img/acg.php"
stop_service
# The handshake alone: host C's path answers from erciyuan/, so a tiny picture
# goes there for these two runs.
rm "$pictures/erciyuan/large.jpg"
cp "$pictures/nvsheng/tiny.jpg" "$pictures/erciyuan/tiny.jpg"
start_service ecdsa
load https-ecdsa-tiny "https://localhost:$https_port/img/acg.php"
stop_service
start_service rsa
load https-rsa-tiny "https://localhost:$https_port/img/acg.php"
stop_service
openssl speed -seconds 2 ecdsap256 rsa2048 >"$logs/service-openssl-speed.log" 2>/dev/null || true

# ---- the section ----
handshake_ms() {
    awk -v t="$(cpu_ms_per_request "https-$1-tiny")" -v h="$(cpu_ms_per_request http-tiny)" \
        'BEGIN { printf "%.3f", t - h }'
}
ecdsa_handshake=$(handshake_ms ecdsa)
rsa_handshake=$(handshake_ms rsa)
sign_per_s() {
    awk -v k="$1" '$1 == k && $2 ~ /bits|\(nistp256\)/ { print }' "$logs/service-openssl-speed.log" |
        head -n1
}
rsa_sign=$(awk '/^rsa 2048 bits/ { print $6 }' "$logs/service-openssl-speed.log")
ecdsa_sign=$(awk '/^ *256 bits ecdsa \(nistp256\)/ { print $7 }' "$logs/service-openssl-speed.log")
# Programs served: each asks once per interval (6 s, plus its own fetch time).
programs() { awk -v r="$(rps "$1")" -v i="$interval" 'BEGIN { printf "%d", r * i }'; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
per_core() { awk -v c="$(awk '/nginx_cpu_seconds/ { print $2 }' "$logs/service-$1.log")" \
    -v s="$seconds" 'BEGIN { printf "%.2f", c / s }'; }

section=$work/section.md
{
    echo "<!-- picture service capacity: written by scripts/bench-service.sh -->"
    echo "## Picture service capacity"
    echo
    echo "The picture service (\`scripts/serve-pictures.sh\`: nginx $(nginx -v 2>&1 | sed 's|.*nginx/||'), njs"
    echo "choosing the picture, image_filter scaling host B's photos) on this machine, asked"
    echo "as the program asks: a new connection for every request (\`Connection: close\`),"
    echo "so every HTTPS request makes a full TLS handshake. Load generator: wrk"
    echo "($(wrk -v 2>&1 | head -n1 | awk '{ print $2 }')), 2 threads, $connections connections, $seconds s per run, to"
    echo "127.0.0.1 / localhost only, on the same 2 cores as nginx (so wrk's own CPU counts"
    echo "against the figures: a separate client machine would see more). Run"
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'); load average before: $load_before (the machine is shared)."
    echo
    row "Run" "Requests/s" "p50 latency" "p99 latency" "Errors" "nginx CPU per request"
    row "---" "---" "---" "---" "---" "---"
    for run in http-500k https-ecdsa-500k https-rsa-500k http-tiny https-ecdsa-tiny https-rsa-tiny scaled-1920; do
        case $run in
            http-500k) what="HTTP, host A, 500 KB picture" ;;
            https-ecdsa-500k) what="HTTPS (ECDSA P-256), host C, 500 KB picture" ;;
            https-rsa-500k) what="HTTPS (RSA 2048), host C, 500 KB picture" ;;
            http-tiny) what="HTTP, 100-byte picture" ;;
            https-ecdsa-tiny) what="HTTPS (ECDSA P-256), 100-byte picture" ;;
            https-rsa-tiny) what="HTTPS (RSA 2048), 100-byte picture" ;;
            scaled-1920) what="HTTP, host B /1920/1080/ from a 2560x1600 JPEG" ;;
        esac
        row "$what" "$(rps "$run")" "$(latency_ms "$run" 50%) ms" "$(latency_ms "$run" 99%) ms" \
            "$(errors "$run")" "$(cpu_ms_per_request "$run") ms"
    done
    echo
    echo "**TLS handshake, server CPU** (nginx's CPU per HTTPS request of the 100-byte"
    echo "picture, less that of the same request over HTTP):"
    echo "ECDSA P-256 **$ecdsa_handshake ms**, RSA 2048 **$rsa_handshake ms** per handshake"
    echo "(TLS 1.3, X25519 key exchange). The private-key operation behind the difference,"
    echo "from \`openssl speed\` on one core: ECDSA P-256 ${ecdsa_sign:-n/a} signatures/s,"
    echo "RSA 2048 ${rsa_sign:-n/a} signatures/s. Host C should carry an ECDSA certificate"
    echo "(certbot: \`--key-type ecdsa\`, its default since 2.0)."
    echo
    echo "**Programs one 2-core machine serves** at the default interval of $interval s"
    echo "(each program asks at most once every $interval s, so programs = requests/s x $interval):"
    echo
    echo "- all on HTTPS with ECDSA (category 5, the start-up category): about **$(programs https-ecdsa-500k)**"
    echo "  programs (RSA 2048: $(programs https-rsa-500k));"
    echo "- all on HTTP (categories 1, 3, 4): about **$(programs http-500k)**;"
    echo "- all on host B scaling each photo (category 2, when the service answers it): about"
    echo "  **$(programs scaled-1920)**; scaling is host B's cost, not the network's."
    echo
    echo "The network caps these before the CPU does on most links: 500 KB every $interval s is"
    echo "about 0.67 Mbit/s per program, so 1 Gbit/s carries about 1500 programs and"
    echo "100 Mbit/s about 150."
    echo
    echo "### Growing past one machine"
    echo
    echo "- **Several instances behind DNS or a load balancer.** The service keeps no"
    echo "  state: every instance with the same pictures folder (copied with rsync, or on"
    echo "  shared storage read-only) answers alike, and each request is a new connection,"
    echo "  so DNS round robin spreads the programs evenly. Each 2-core instance adds the"
    echo "  figures above (about $(programs https-ecdsa-500k) programs over HTTPS); a TCP"
    echo "  (layer 4) balancer passes TLS through, so the handshake cost stays on the"
    echo "  instances. N programs need about N / $interval requests/s: 100 000 programs"
    echo "  are about 16 700 requests/s and 8.3 GB/s of pictures, which is a CDN's job."
    echo "- **A CDN in front.** The random choice then answers with a redirect to the"
    echo "  picture's own stable URL instead of the picture: \`302 Location:"
    echo "  https://cdn.example.org/p/<category>/<name>\`, with \`Cache-Control: no-store\`"
    echo "  on the redirect only. The program follows redirects, the CDN caches each"
    echo "  picture (long max-age: a stable URL never changes content), and the origin"
    echo "  sends only redirects of a few hundred bytes: the 100-byte row above"
    echo "  (about $(rps http-tiny) requests/s over HTTP on this machine) sizes it, about"
    echo "  $(programs http-tiny) programs per 2-core origin, while the pictures' bandwidth"
    echo "  goes to the CDN. In pictures.js this is one change: \`r.return(302, url)\`"
    echo "  in place of \`r.internalRedirect(...)\`, with the picture folders served under"
    echo "  \`/p/\` as ordinary static files. Host B's scaled photos would be made ahead,"
    echo "  once per size asked (the program asks only 1920x1080), and redirected to the"
    echo "  same way."
    echo
    echo "Reproduce: \`scripts/bench-service.sh\` (also the last step of \`scripts/bench.sh\`);"
    echo "the raw output is in \`build/bench-logs/service-*.log\`."
    echo "<!-- picture service capacity: end -->"
} >"$section"

# The section replaces its earlier self, or goes at the end.
doc=docs/performance.md
touch "$doc"
awk -v section="$section" '
    /^<!-- picture service capacity: written/ { skip = 1; while ((getline line < section) > 0) print line; done = 1 }
    !skip { print }
    /^<!-- picture service capacity: end -->/ { skip = 0 }
    END { if (!done) { print ""; while ((getline line < section) > 0) print line } }
' "$doc" >"$work/doc.md"
cp "$work/doc.md" "$doc"
say "wrote the section \"Picture service capacity\" of $doc"
