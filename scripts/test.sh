#!/usr/bin/env bash
# Runs every test: the portable core and the Linux program natively, the
# Linux program's .deb in a clean root, then the Windows build under Wine,
# then the Windows program end to end. Installs the Debian packages it needs
# when they are missing. Each native test runs once where it finds the most
# (see the labels in tests/CMakeLists.txt):
#   plain build          what no sanitizer shows: strace, the scripts, nginx;
#   ASan + UBSan build   every test, the Linux program end to end included;
#   TSan build           the tests that start threads, and only their binaries.
#
#   scripts/test.sh            all of it
#   scripts/test.sh --quick    the plain native build and its tests but the long
#                              end-to-end runs (no sanitizers, no Wine; the soak
#                              and two-copies tests in their short form)
#
# Ends with the time each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
    "") ;;
    --quick) mode=quick ;;
    *)
        sed -n '11,14p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
scripts/install-deps.sh

jobs=$(nproc)
# The native tests spend most of their time waiting (for a loopback server, a
# window, a wallpaper cycle): twice as many at once as there are cores keeps
# the cores busy. The Windows tests share Wine's server and keep one per core.
native_test_jobs=$((2 * jobs))
times=()
# step <name> <command...>: runs it, noting how long it took and the load
# average (1 minute) at its end: figures from a busy machine say so.
step() {
    local name=$1 started=$SECONDS line
    shift
    "$@"
    line=$(printf '%5d s  load %5s  %s' $((SECONDS - started)) "$(cut -d' ' -f1 /proc/loadavg)" "$name")
    times+=("$line")
    echo "--- $line" >&2
}
summary() {
    echo "=== time per step, $((SECONDS - all_started)) s in all ==="
    printf '%s\n' "${times[@]}"
}
all_started=$SECONDS
# run_preset <configure preset> <build preset> <test preset> <test jobs> [cmake options...]
run_preset() {
    local preset=$1 build=$2 tests=$3 test_jobs=$4
    shift 4
    echo "=== $preset (build: $build, tests: $tests) ==="
    step "$preset configure" cmake --preset "$preset" "$@" >/dev/null
    step "$preset build" cmake --build --preset "$build" -j "$jobs"
    step "$preset tests" ctest --preset "$tests" -j "$test_jobs"
}

if [ "$mode" = quick ]; then
    # The endurance tests in their short form (the full run keeps theirs).
    export WALLPAPER_SOAK_CYCLES=${WALLPAPER_SOAK_CYCLES:-200}
    export WALLPAPER_TWO_COPIES_CYCLES=${WALLPAPER_TWO_COPIES_CYCLES:-50}
    run_preset linux linux linux-quick "$native_test_jobs"
    summary
    echo "Quick tests passed (scripts/test.sh runs them all)."
    exit 0
fi

# The plain build makes only what its tests and the Windows tests run (the
# sanitizer builds make the Linux program and its tests).
run_preset linux linux-plain linux-plain "$native_test_jobs"
run_preset linux-asan linux-asan linux-asan "$native_test_jobs"
run_preset linux-tsan linux-tsan linux-tsan "$native_test_jobs"
# The Linux program's .deb, installed into a clean Debian 12 root.
echo "=== linux .deb ==="
step "linux .deb in a clean root" scripts/check-deb.sh
echo "=== linux-fuzz ==="
step "linux-fuzz build and 2 x 30 s" env FUZZ_SEED=1 scripts/fuzz.sh 30
run_preset windows windows windows "$jobs" -DPICTURE_SERVER_EXECUTABLE="$PWD/build/linux/tests/picture_server"
# The program itself, driven through its window under Wine against the
# loopback server on the ports this build's hosts name.
run_preset windows-loopback windows-loopback windows-loopback "$jobs" -DPICTURE_SERVER_EXECUTABLE="$PWD/build/linux/tests/picture_server"
summary
echo "All tests passed."
