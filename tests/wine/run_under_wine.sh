#!/usr/bin/env bash
# Runs a Windows test program under Wine against the loopback picture server:
#   run_under_wine.sh <native picture_server> <test.exe> [test args...]
# The Wine prefix lives in the build tree and is reused; drive D: is mapped to
# a fresh temporary folder and the server makes a fresh CA for every run.
set -euo pipefail
server=$1
exe=$2
shift 2

build_dir=$(cd "$(dirname "$exe")" && pwd)
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do build_dir=$(dirname "$build_dir"); done
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8
# Wine needs a display only for windows; the core tests create none.
export DISPLAY=${DISPLAY:-}

work=$(mktemp -d /tmp/wallpaper-wine.XXXXXX)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../scripts/wine-prefix.sh
. "$(dirname "$0")/../../scripts/wine-prefix.sh"
prepare_wine_prefix
mkdir -p "$work/d"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"

"$server" --pki-dir "$work/pki" --ready-file "$work/ready" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "picture server did not start" >&2; exit 1; }
read -r http_port https_port < "$work/ready"

export WALLPAPER_TEST_HTTP_PORT=$http_port
export WALLPAPER_TEST_HTTPS_PORT=$https_port
WALLPAPER_TEST_CA_DER=$(windows_path "$work/pki/ca.der")
export WALLPAPER_TEST_CA_DER
export WALLPAPER_TEST_D_FOLDER=$work/d
status=0
# WINE_TEST_FILTER runs only the tests it names, in one process (the long
# soak in scripts/bench.sh).
if [ -n "${WINE_TEST_FILTER:-}" ]; then
    wine "$exe" --gtest_filter="$WINE_TEST_FILTER" "$@" || status=$?
    wineserver -w || true
    exit $status
fi
# Wine's crypt32 reads the root store once per process: the HTTPS checks run in
# processes of their own, before and after the run's CA is trusted.
wine "$exe" --gtest_filter='WineHttps.UntrustedCertificateIsRefused' "$@" || status=$?
wine "$exe" --gtest_filter='WineHttps.TrustTestCa' "$@" || status=$?
wine "$exe" --gtest_filter='-WineHttps.UntrustedCertificateIsRefused:WineHttps.TrustTestCa' "$@" || status=$?
wineserver -w || true
exit $status
