#!/usr/bin/env bash
# Runs the Linux program's tests against the picture service as it is
# deployed (scripts/serve-pictures.sh, nginx) on free loopback ports, host C
# over HTTPS with a CA of this run:
#   run_program_tests.sh <program_tests> [gtest options...]
set -euo pipefail
tests=$1
shift
repo=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d /tmp/wallpaper-linux-program.XXXXXX)
# nginx's workers (nobody, when this runs as root) read the pictures.
chmod 755 "$work"
service_pid=
cleanup() {
    set +e
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One colour per category, two pictures each (the second a shade darker), so
# a picture tells which category it came from.
pictures=$work/pictures
declare -A colour=([yingshi]=ff0000 [suiji]=ff8000 [nvsheng]=ff00ff [fengjing]=00c000 [erciyuan]=0000ff)
declare -A darker=([yingshi]=c00000 [suiji]=c06000 [nvsheng]=c000c0 [fengjing]=009000 [erciyuan]=0000c0)
for category in "${!colour[@]}"; do
    mkdir -p "$pictures/$category"
    convert -size 64x48 "xc:#${colour[$category]}" "$pictures/$category/a.png"
    convert -size 64x48 "xc:#${darker[$category]}" "$pictures/$category/b.png"
done
# Host B scales its photos to the size asked for.
rm "$pictures/suiji/"*.png
convert -size 2000x1200 "xc:#${colour[suiji]}" "$pictures/suiji/photo.jpg"
"$repo/scripts/local-ca.sh" "$work/pki" >/dev/null

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Another process may take a port between the probe and nginx: try again.
for _ in 1 2 3 4 5; do
    http_port=$(free_port)
    https_port=$(free_port)
    "$repo/scripts/serve-pictures.sh" --pictures "$pictures" --address 127.0.0.1 \
        --http-port "$http_port" --https-port "$https_port" \
        --cert "$work/pki/localhost.pem" --key "$work/pki/localhost.key" >"$work/service.log" 2>&1 &
    service_pid=$!
    for _ in $(seq 100); do
        kill -0 "$service_pid" 2>/dev/null || break
        if curl -s -o /dev/null "http://127.0.0.1:$http_port/" &&
            curl -s -o /dev/null --cacert "$work/pki/ca.pem" "https://localhost:$https_port/"; then
            break 2
        fi
        sleep 0.1
    done
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null || true
    service_pid=
done
if [ -z "$service_pid" ]; then
    echo "the picture service did not start:" >&2
    cat "$work/service.log" >&2
    exit 1
fi
echo "picture service on localhost:$http_port (http) and localhost:$https_port (https)"

export WALLPAPER_TEST_HTTP_HOST=localhost:$http_port
export WALLPAPER_TEST_HTTPS_HOST=localhost:$https_port
export WALLPAPER_TEST_CA=$work/pki/ca.pem
export WALLPAPER_TEST_PICTURES=$pictures
status=0
"$tests" "$@" || status=$?
[ "$status" = 0 ] || { echo "--- service log ---"; tail -n 20 "$work/service.log"; }
exit "$status"
