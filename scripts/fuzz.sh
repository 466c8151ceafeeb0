#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs each for the given
# number of seconds (default 30), from the seeds in tests/fuzz/seeds. A crash,
# or the interval parser disagreeing with its reference, fails the run; the
# input is kept in <build>/artifacts/ to become a test case.
#   scripts/fuzz.sh [SECONDS]      (FUZZ_BUILD_DIR: build folder, default build/linux-fuzz;
#                                   FUZZ_SEED: libFuzzer's seed, default a new one each run)
# The test run pins FUZZ_SEED so that its result does not depend on luck; the
# benchmarks leave it unset to search further each time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build/linux-fuzz}

cmake --preset linux-fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target interval_fuzz picture_format_fuzz
mkdir -p "$build/artifacts"
# fuzz_one <target>: fuzzes it, its output in <build>/artifacts/<target>.log.
fuzz_one() {
    local target=$1 name=${1%_fuzz} corpus status=0
    local log="$build/artifacts/$target.log"
    local options=(-max_total_time="$seconds" -artifact_prefix="$build/artifacts/$target-")
    [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")
    [ -n "${FUZZ_SEED:-}" ] && options+=(-seed="$FUZZ_SEED")
    # New inputs go to the first folder, a temporary one; the seeds stay as
    # they are.
    corpus=$(mktemp -d)
    "$build/tests/fuzz/$target" "${options[@]}" "$corpus" "tests/fuzz/seeds/$name" >"$log" 2>&1 ||
        status=$?
    rm -rf "$corpus"
    return "$status"
}
# Each fuzzer uses one core: the two run side by side.
targets=(interval_fuzz picture_format_fuzz)
pids=()
for target in "${targets[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log="$build/artifacts/$target.log"
    if wait "${pids[$i]}"; then
        echo "$target: $(grep -E '^Done [0-9]+ runs' "$log")"
    else
        tail -n 40 "$log"
        echo "$target failed; see $log and $build/artifacts/" >&2
        failed=1
    fi
done
exit "$failed"
