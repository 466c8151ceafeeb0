#!/usr/bin/env bash
# Runs every test: the portable core and the Linux program natively, the
# Linux program's .deb in a clean root, fuzzing, the Windows build under Wine
# and the Windows program end to end. Installs the Debian packages it needs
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
logs=$PWD/build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs/times"
# step <name> <command...>: runs it, noting how long it took and the load
# average (1 minute) at its end: figures from a busy machine say so.
# Its status is the command's, also where it is called as a condition.
step() {
    local name=$1 started=$SECONDS line status=0
    shift
    "$@" || status=$?
    line=$(printf '%5d s  load %5s  %s' $((SECONDS - started)) "$(cut -d' ' -f1 /proc/loadavg)" "$name")
    [ "$status" -eq 0 ] || line="$line (FAILED)"
    echo "$line" >>"$logs/times"
    echo "--- $line" >&2
    return "$status"
}
summary() {
    echo "=== time per step, $((SECONDS - all_started)) s in all ==="
    cat "$logs/times"
}
all_started=$SECONDS

if [ "$mode" = quick ]; then
    # The endurance tests in their short form (the full run keeps theirs).
    export WALLPAPER_SOAK_CYCLES=${WALLPAPER_SOAK_CYCLES:-200}
    export WALLPAPER_TWO_COPIES_CYCLES=${WALLPAPER_TWO_COPIES_CYCLES:-50}
    step "linux configure" cmake --preset linux >/dev/null
    step "linux build" cmake --build --preset linux -j "$jobs"
    step "linux tests" ctest --preset linux-quick -j "$native_test_jobs"
    summary
    echo "Quick tests passed (scripts/test.sh runs them all)."
    exit 0
fi

# Three lanes. The builds run one after another at a lower priority; each
# build's tests start as soon as it is built, one test run at a time, while the
# next build compiles. The tests mostly wait (a window, a server, Wine), so the
# compiler takes the cores they leave; being first in line, they keep their
# pace. Beside both, at the builds' priority, the .deb is built and checked in
# a clean root (much of it waits for apt), then the fuzzers run. A test run's
# output goes to build/test-logs/<name>.log and is shown when it ends; a
# failure is shown whole.
set -m # each test run in a process group of its own, to be stopped whole
test_runs=()
stop_test_runs() {
    local run
    for run in "${test_runs[@]}"; do
        kill -- "-${run%% *}" 2>/dev/null || true
    done
}
# A build that fails ends the run, and the test runs under way with it.
trap 'stop_test_runs; exit 130' INT TERM
trap stop_test_runs EXIT
# ctest_logged <test preset> <jobs>: its output into the preset's log.
ctest_logged() {
    ctest --preset "$1" -j "$2" >"$logs/$1.log" 2>&1
}
# tests_of <test preset> <jobs>: starts the preset's tests once the test run
# before has ended.
tests_of() {
    local preset=$1 test_jobs=$2
    (
        exec 9>"$logs/tests.lock"
        flock 9
        if step "$preset tests" ctest_logged "$preset" "$test_jobs"; then
            echo "=== $preset tests passed ($(grep -E 'tests passed' "$logs/$preset.log"))" >&2
        else
            cat "$logs/$preset.log" >&2
            echo "=== $preset tests FAILED (above; also in build/test-logs/$preset.log)" >&2
            exit 1
        fi
    ) &
    test_runs+=("$! $preset")
}
# beside <name> <command...>: runs it in the background, outside the test
# runs' line, its output in build/test-logs/<name>.log.
beside() {
    local name=$1
    shift
    (
        if "$@" >"$logs/$name.log" 2>&1; then
            echo "=== $name passed" >&2
        else
            cat "$logs/$name.log" >&2
            echo "=== $name FAILED (above; also in build/test-logs/$name.log)" >&2
            exit 1
        fi
    ) &
    test_runs+=("$! $name")
}
deb_then_fuzz() {
    # The Linux program's .deb, installed into a clean Debian 12 root.
    step "linux .deb in a clean root" nice -n 10 scripts/check-deb.sh || return
    step "linux-fuzz build and 2 x 30 s" env FUZZ_SEED=1 nice -n 10 scripts/fuzz.sh 30
}
# build_of <configure preset> <build preset> [cmake options...]
build_of() {
    local preset=$1 build=$2
    shift 2
    echo "=== $preset (build: $build) ===" >&2
    step "$preset configure" cmake --preset "$preset" "$@" >/dev/null
    step "$preset build" nice -n 10 cmake --build --preset "$build" -j "$jobs"
}
# Waits for every test run and the lane beside; fails if one did.
wait_for_test_runs() {
    local run failed=()
    for run in "${test_runs[@]}"; do
        wait "${run%% *}" || failed+=("${run#* }")
    done
    test_runs=()
    if [ ${#failed[@]} -gt 0 ]; then
        summary
        echo "FAILED: the tests of ${failed[*]} (see above)." >&2
        exit 1
    fi
}
# The plain build makes only what its tests and the Windows tests run (the
# sanitizer builds make the Linux program and its tests).
build_of linux linux-plain
tests_of linux-plain "$native_test_jobs"
beside deb-and-fuzz deb_then_fuzz
# The Windows tests wait the longest: built second, they run while the
# sanitizer builds compile.
build_of windows windows -DPICTURE_SERVER_EXECUTABLE="$PWD/build/linux/tests/picture_server"
tests_of windows "$jobs"
build_of linux-asan linux-asan
tests_of linux-asan "$native_test_jobs"
build_of linux-tsan linux-tsan
tests_of linux-tsan "$native_test_jobs"
wait_for_test_runs
summary
echo "All tests passed."
