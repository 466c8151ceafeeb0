#!/usr/bin/env bash
# Runs every test: the portable core and the Linux program natively (plain,
# with Address- and UndefinedBehaviorSanitizer, with ThreadSanitizer), the
# Linux program's .deb in a clean root, then the Windows build
# under Wine, then the Windows program end to end. Installs the Debian
# packages it needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
    local preset=$1
    shift
    echo "=== $preset ==="
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

run_preset linux
run_preset linux-asan
run_preset linux-tsan
# The Linux program's .deb, installed into a clean Debian 12 root.
echo "=== linux .deb ==="
scripts/check-deb.sh
echo "=== linux-fuzz ==="
scripts/fuzz.sh 30
run_preset windows -DPICTURE_SERVER_EXECUTABLE="$PWD/build/linux/tests/picture_server"
# The program itself, driven through its window under Wine against the
# loopback server on the ports this build's hosts name.
run_preset windows-loopback -DPICTURE_SERVER_EXECUTABLE="$PWD/build/linux/tests/picture_server"
echo "All tests passed."
