#!/usr/bin/env bash
# Measures host B's scaler on the largest photo it takes (24 megapixels,
# 6000x4000): the CPU time and peak memory of one scaling, and how long
# /1920/1080/ waits behind a burst of odd sizes, the cache cold. Writes the
# figures to docs/performance.md. Takes about a minute. Loopback only.
#
#   scripts/bench-service-burst.sh
#
# BENCH_BURST_ODD: odd sizes asked at once (20); BENCH_BURST_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
odd=${BENCH_BURST_ODD:-20}
rounds=${BENCH_BURST_ROUNDS:-3}
logs=$root/build/bench-logs
mkdir -p "$logs"
say() { echo "bench-service-burst: $*"; }
for tool in nginx convert curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"
# shellcheck source=scripts/figures.sh
. "$root/scripts/figures.sh"

work=$(mktemp -d /tmp/wallpaper-bench-burst.XXXXXX)
chmod 755 "$work"
service_pid=""
cleanup() {
    set +e
    [ -z "$service_pid" ] || { kill -TERM "$service_pid"; wait "$service_pid"; }
    rm -rf "$work"
}
trap cleanup EXIT

say "making a 6000x4000 photo"
mkdir -p "$work/pictures"/{yingshi,suiji,nvsheng,fengjing,erciyuan}
convert -size 6000x4000 plasma:fractal -quality 85 "$work/largest.jpg"
for i in $(seq 8); do cp "$work/largest.jpg" "$work/pictures/suiji/p$i.jpg"; done
chmod -R a+rX "$work/pictures"
read -r port < <(free_ports 1)
scripts/serve-pictures.sh --pictures "$work/pictures" --address 127.0.0.1 --http-port "$port" \
    --access-log "$work/access.log" >"$logs/burst-service.log" 2>&1 &
service_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/1920/1080/")" = 200 ] && break
    sleep 0.2
done
# The scaler's one worker: the child of the master started with scaler.conf.
scaler=""
for pid in $(pgrep -P "$service_pid"); do
    if grep -q scaler.conf "/proc/$pid/cmdline"; then scaler=$(pgrep -P "$pid"); fi
done
[ -n "$scaler" ] || { echo "bench-service-burst: no scaler worker found" >&2; exit 1; }
cpu() { awk '{print $14 + $15}' "/proc/$scaler/stat"; }
# Every photo touched: a new version, so that nothing comes from the cache.
cold() {
    touch "$work/pictures/suiji"/*.jpg
    sleep 2.1 # past the 2 s in which a changed photo is scaled but never kept
}

alone=() cpu_each=()
for _ in $(seq "$rounds"); do
    cold
    before=$(cpu)
    alone+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/1920/1080/")")
    cpu_each+=("$(awk -v a="$before" -v b="$(cpu)" 'BEGIN { printf "%.2f", (b - a) / 100 }')")
done
behind=() statuses=""
for round in $(seq "$rounds"); do
    cold
    askers=()
    for k in $(seq "$odd"); do
        curl -s -o /dev/null -w '%{http_code}\n' "$base/$((1000 + round * 100 + k))/700/" \
            >>"$work/odd-$round" &
        askers+=($!)
    done
    sleep 0.05
    behind+=("$(curl -s -o /dev/null -w '%{time_total}' --max-time 60 "$base/1920/1080/")")
    wait "${askers[@]}"
    statuses+="round $round: $(sort "$work/odd-$round" | uniq -c | awk '{printf "%s×%s ", $1, $2}')"
done
peak=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$scaler/status")
cp "$work/access.log" "$logs/burst-access.log"

{
    echo "| what | figure |"
    echo "|---|---|"
    echo "| CPU of one scaling of a 6000x4000 JPEG to 1920x1080 | ${cpu_each[*]} s |"
    echo "| /1920/1080/ alone, cache cold | ${alone[*]} s |"
    echo "| /1920/1080/ behind $odd odd sizes asked at once, cache cold | ${behind[*]} s |"
    echo "| the odd sizes' answers (count×status) | $statuses|"
    echo "| the scaler worker's peak memory (VmHWM) | $peak MB |"
} >"$logs/burst-figures.md"
cat "$logs/burst-figures.md"
put_figures docs/performance.md service-burst "$logs/burst-figures.md"
