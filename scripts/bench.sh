#!/usr/bin/env bash
# Measures what the switcher costs the machine it runs on and writes
# docs/performance.md: transfer time against curl (HTTP and HTTPS), memory of
# a large fetch, CPU while waiting, start-up under Wine against a minimal
# Win32 program, the .exe's size and imports; then the long soak (plain and
# under AddressSanitizer/LeakSanitizer) and the fuzzers, longer than CI runs
# them. Takes about 20 minutes on 2 cores.
#
#   scripts/bench.sh
#
# Shorter runs for trying it out: BENCH_RUNS (transfer runs, 21),
# BENCH_WAIT_SECONDS (60), BENCH_STARTUP_RUNS (11), BENCH_SOAK_CYCLES (10000),
# BENCH_FUZZ_SECONDS (300 per target).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

runs=${BENCH_RUNS:-21}
wait_seconds=${BENCH_WAIT_SECONDS:-60}
startup_runs=${BENCH_STARTUP_RUNS:-11}
soak_cycles=${BENCH_SOAK_CYCLES:-10000}
fuzz_seconds=${BENCH_FUZZ_SECONDS:-300}
jobs=$(nproc)
native=build/bench-linux
asan=build/bench-asan
windows=build/bench-windows
logs=build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

failed=()
# Runs one step with its output in $logs/NAME.log (and on the terminal).
step() {
    local name=$1
    shift
    echo "=== $name ==="
    if ! "$@" 2>&1 | tee "$logs/$name.log"; then
        echo "*** $name failed; see $logs/$name.log" >&2
        failed+=("$name")
    fi
}

# The value of "figure NAME VALUE" in any log, or "n/a".
figure() {
    local value
    value=$(cat "$logs"/*.log 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == "figure" && $2 == n { v = $3 } END { print v }')
    echo "${value:-n/a}"
}

# "yes" when VALUE OP LIMIT holds (OP: le, lt), "no" when not, "n/a" without a value.
met() {
    [ "$1" = n/a ] && { echo n/a; return; }
    awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = op == "le" ? v <= l : v < l; print ok ? "yes" : "no" }'
}

# ---- builds ----

build_native() {
    cmake --preset linux -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build "$native" -j "$jobs" --target bench_switcher switcher_tests picture_server
}
build_asan() {
    cmake --preset linux-asan -B "$asan" >/dev/null &&
        cmake --build "$asan" -j "$jobs" --target switcher_tests picture_server
}
build_windows() {
    cmake --preset windows -B "$windows" >/dev/null &&
        cmake --build "$windows" -j "$jobs" --target wallpaper-switcher min_window launch_timer
}
step build-native build_native
step build-windows build_windows

# ---- the benchmarks ----

bench=$native/bench/bench_switcher
step transfer-http "$bench" transfer --megabytes 20 --runs "$runs"
step transfer-https "$bench" transfer --https --megabytes 20 --runs "$runs"
step memory-http "$bench" memory --megabytes 50
step memory-https "$bench" memory --https --megabytes 50
step wait "$bench" wait --seconds "$wait_seconds"

# Start-up under Wine on a virtual screen of its own, in a prefix of its own.
startup() {
    local work xvfb_pid status=0
    work=$(mktemp -d /tmp/wallpaper-bench.XXXXXX)
    export WINEPREFIX=$PWD/$windows/wineprefix WINEDEBUG=-all LANG=zh_CN.UTF-8
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=:$(cat "$work/display")
    if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot -i >/dev/null 2>&1; fi
    wineserver -w
    # The program creates D:\壁纸 before its window; D: is a scratch folder.
    mkdir -p "$work/d"
    ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"
    local dir
    dir=$(cd "$windows" && pwd)
    wine "$windows/bench/launch_timer.exe" "$startup_runs" \
        WallpaperSwitcherControlWindow "Z:${dir//\//\\}\\window\\wallpaper-switcher.exe" \
        BenchMinimalWindow "Z:${dir//\//\\}\\bench\\min_window.exe" || status=$?
    wineserver -k || true
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    rm -rf "$work"
    return $status
}
step startup startup

size() {
    local exe=$windows/window/wallpaper-switcher.exe stripped
    stripped=$(mktemp)
    x86_64-w64-mingw32-strip -o "$stripped" "$exe"
    echo "figure exe_bytes $(stat -c %s "$exe")"
    echo "figure exe_stripped_bytes $(stat -c %s "$stripped")"
    rm -f "$stripped"
    echo "imports: $(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name/ { print $3 }' | sort | paste -sd ' ')"
}
step size size

# ---- endurance ----

soak() {
    WALLPAPER_SOAK_CYCLES=$soak_cycles "$1/tests/switcher_tests" --gtest_filter='Soak.*'
}
step soak-release soak "$native"
step build-asan build_asan
step soak-asan soak "$asan"
step fuzz env FUZZ_BUILD_DIR=build/bench-fuzz scripts/fuzz.sh "$fuzz_seconds"

# ---- the report ----

soak_line() { grep -h '^soak:' "$logs/$1.log" 2>/dev/null | tail -n 1; }
passed() { grep -q '^\[  PASSED  \] 1 test' "$logs/$1.log" 2>/dev/null && echo yes || echo no; }
soak_kb=$(soak_line soak-release | sed -n 's/.*resident set \([+-][0-9]*\) kB.*/\1/p')
soak_kb=${soak_kb:-n/a}

row() { printf '| %s | %s | %s | %s |\n' "$@"; }
{
    echo "# Performance"
    echo
    echo "What the switcher costs the machine it runs on all day, measured by"
    echo "\`scripts/bench.sh\` (the figures below are from one run of it; run it"
    echo "again to reproduce them). Medians over alternating runs in one invocation."
    echo
    echo "## Machine"
    echo
    echo "- Date: $started"
    echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
    echo "- Memory: $(free -h | awk '/^Mem:/ { print $2 }')"
    echo "- System: Debian $(cat /etc/debian_version), Linux $(uname -r)"
    echo "- Load average when the run began: $load_before (the machine is shared)"
    echo "- Compilers: $(g++ --version | head -n 1); $(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
    echo "- $(curl --version | head -n 1 | cut -d' ' -f1-4)"
    echo "- $(wine --version 2>/dev/null)"
    echo
    echo "## Figures"
    echo
    row "Figure" "Value" "Goal" "Met"
    row "---" "---" "---" "---"
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        r=$(figure "transfer_${scheme}_ratio")
        p=$(figure "transfer_${scheme}_process_ratio")
        row "Transfer $name, 20 MB: change_next / curl" "$r ($(figure "transfer_${scheme}_switcher_ms") ms / $(figure "transfer_${scheme}_curl_ms") ms)" "at most 1.05" "$(met "$r" le 1.05)"
        row "Transfer $name, 20 MB: change_next in a process of its own / curl" "$p ($(figure "transfer_${scheme}_process_ms") ms; CPU ratio $(figure "transfer_${scheme}_process_cpu_ratio"))" "at most 1.05" "$(met "$p" le 1.05)"
    done
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        m=$(figure "memory_${scheme}_over_idle_mb")
        row "Memory $name: peak resident set fetching 50 MB minus idle" "$m MB (idle $(figure "memory_${scheme}_idle_mb") MB, over a tiny fetch $(figure "memory_${scheme}_over_tiny_mb") MB)" "under 4 MB" "$(met "$m" lt 4)"
    done
    w=$(figure wait_cpu_ms)
    row "Waiting: switching thread's CPU time over $(figure wait_seconds) s of a ${wait_seconds} s interval" "$w ms ($(figure wait_switches) context switches)" "under 5 ms" "$(met "$w" lt 5)"
    row "Start-up under Wine: to a shown control window / minimal Win32 window" "$(figure startup_ratio) ($(figure startup_program_ms) ms / $(figure startup_baseline_ms) ms)" "reported" "-"
    row "Size of wallpaper-switcher.exe (Release, as built / stripped)" "$(figure exe_bytes) / $(figure exe_stripped_bytes) bytes" "reported" "-"
    row "Imported DLLs" "$(grep -h '^imports:' "$logs/size.log" 2>/dev/null | cut -d' ' -f2-)" "system DLLs only" "-"
    row "Soak, $soak_cycles cycles (Release): resident set since cycle 100" "$soak_kb kB; $(soak_line soak-release | sed 's/;.*//; s/^soak: //')" "within 1024 kB; no descriptor or file left" "$(passed soak-release)"
    row "Soak, $soak_cycles cycles under AddressSanitizer/LeakSanitizer" "$(soak_line soak-asan | sed 's/;.*//; s/^soak: //')" "clean" "$(passed soak-asan)"
    for target in interval_fuzz picture_format_fuzz; do
        done_line=$(grep -h "^$target:" "$logs/fuzz.log" 2>/dev/null | sed "s/^$target: //")
        row "Fuzzing $target, $fuzz_seconds s" "${done_line:-failed}" "no crash, no disagreement" "$([ -n "$done_line" ] && echo yes || echo no)"
    done
    echo
    echo "## How each is measured"
    echo
    echo "- Transfer: the loopback picture server (in the benchmark's process) serves one"
    echo "  20 MB BMP, made once. Each run times \`change_next\` (fetch into the part file,"
    echo "  check, rename over img.jpg, a no-op wallpaper call), \`curl -s -o FILE URL\` as a"
    echo "  process, and \`change_next\` in a fresh process of its own; the order alternates."
    echo "  curl gets the same trust as the program (the system's roots plus the test CA)."
    echo "  The in-process ratio spares the program the process start that curl pays; the"
    echo "  own-process ratio compares like with like."
    echo "- Memory: VmHWM of a child process that fetches the 50 MB picture, minus that of"
    echo "  the same child started without fetching (so libcurl's and OpenSSL's"
    echo "  initialisation count against the fetch)."
    echo "- Waiting: the switching thread's run time from /proc/self/task/TID/schedstat"
    echo "  (nanoseconds), from the moment the picture is saved until a second before the"
    echo "  interval ends."
    echo "- Start-up: \`bench/launch_timer.exe\` under Wine (Xvfb) starts each program with"
    echo "  CreateProcessW and looks for its visible window (FindWindowExW, once a"
    echo "  millisecond), timed with QueryPerformanceCounter; runs alternate after one"
    echo "  warm-up each. The switcher's hosts play no part: its window shows before any fetch."
    echo "- Soak: \`tests/soak_test.cpp\`, cycles at interval 0 alternating good pictures"
    echo "  (plain, gzip, redirected) with error pages, empty and HTML bodies, cut-off and"
    echo "  reset bodies, oversize bodies, redirect loops and stalls (ended by a 200 ms"
    echo "  idle limit), the server in a process of its own. Checks after every cycle that the"
    echo "  image file holds the last good picture and that nothing else is in the folder;"
    echo "  at the end, descriptors and resident set against cycle 100. CI runs 500 cycles."
    echo "- Fuzzing: \`scripts/fuzz.sh\` (libFuzzer, AddressSanitizer and"
    echo "  UndefinedBehaviorSanitizer); CI runs 30 s per target."
    echo
    echo "## Changes made"
    echo
    echo "- \`platform/http_curl.cpp\`: receive buffer 512 KiB instead of libcurl's 16 KiB"
    echo "  default. With 16 KiB the 20 MB HTTP fetch in a process of its own ran about"
    echo "  1.2 times curl's time; with 512 KiB it is at or under curl's, at half the CPU"
    echo "  time in process. The larger buffer costs 0.5 MB while a fetch runs."
    echo "- \`switcher/interval.cpp\`: a number too close to zero for a double (\`1e-400\`)"
    echo "  was refused; it is now a zero interval, as the notation allows (negative ones"
    echo "  stay refused). Found checking the parser against the fuzzer's reference, which"
    echo "  was wrong the other way for \`1e-310\` and now agrees; both are cases in"
    echo "  \`tests/interval_test.cpp\` and seeds in \`tests/fuzz/seeds/\`."
    echo "- The picture server's option \`same_picture\` serves one picture made at start,"
    echo "  so the transfer timing leaves out making a 20 MB BMP for every request."
    echo
    echo "## Reproduce"
    echo
    echo '    scripts/bench.sh'
    echo
    echo "Parameters of this run: BENCH_RUNS=$runs BENCH_WAIT_SECONDS=$wait_seconds"
    echo "BENCH_STARTUP_RUNS=$startup_runs BENCH_SOAK_CYCLES=$soak_cycles BENCH_FUZZ_SECONDS=$fuzz_seconds;"
    echo "the whole run took $((SECONDS / 60)) minutes."
    echo
    echo "## Benchmark output"
    echo
    echo '```'
    for name in transfer-http transfer-https memory-http memory-https wait; do
        grep -hv '^figure ' "$logs/$name.log" 2>/dev/null
    done
    grep -h '^run ' "$logs/startup.log" 2>/dev/null | sed 's/^/startup /'
    echo '```'
} >docs/performance.md
echo "Wrote docs/performance.md"

# ---- the picture service (nginx): its own section of docs/performance.md ----
step service-capacity scripts/bench-service.sh

if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
