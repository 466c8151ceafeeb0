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
# The Windows build under Wine: BENCH_WINE_SOAK_CYCLES (2000),
# BENCH_TWO_COPIES_CYCLES (500); BENCH_WINDOWS_ONLY=1 runs only its steps
# (and the native soak the plot needs) and writes its part of the report to
# build/bench-logs/windows-section.md instead of docs/performance.md. The
# Windows part adds about 5 minutes to a full run.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

runs=${BENCH_RUNS:-21}
wait_seconds=${BENCH_WAIT_SECONDS:-60}
startup_runs=${BENCH_STARTUP_RUNS:-11}
soak_cycles=${BENCH_SOAK_CYCLES:-10000}
fuzz_seconds=${BENCH_FUZZ_SECONDS:-300}
wine_soak_cycles=${BENCH_WINE_SOAK_CYCLES:-2000}
two_copies_cycles=${BENCH_TWO_COPIES_CYCLES:-500}
jobs=$(nproc)
native=build/bench-linux
asan=build/bench-asan
windows=build/bench-windows
logs=build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.samples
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

# ---- the Windows build under Wine: fetch road, soak, two copies, imports ----

build_wine() {
    cmake --build "$windows" -j "$jobs" --target wallpaper-switcher wine_fetch_bench wine_tests \
        switching_copy trust_root_ca
}

# wine_fetch transfer|memory SCHEME: wine_fetch_bench against picture servers
# of its own (20 MB for the transfer; a small and a 50 MB one for memory).
wine_fetch() {
    # Runs in a subshell of its own (step's pipeline): the trap cleans up.
    local mode=$1 scheme=$2 status=0 http https
    work=$(mktemp -d /tmp/wallpaper-bench-wine.XXXXXX)
    pids=()
    trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
    # shellcheck source=wine-prefix.sh
    . scripts/wine-prefix.sh
    export WINEPREFIX=$PWD/$windows/wineprefix WINEDEBUG=-all LANG=zh_CN.UTF-8 DISPLAY=
    prepare_wine_prefix
    # Every server signs with the one CA in $work/pki, which the prefix trusts.
    serve() {
        local name=$1
        shift
        "$native/tests/picture_server" --pki-dir "$work/pki" --ready-file "$work/$name" "$@" \
            >"$work/$name.log" 2>&1 &
        pids+=($!)
        for _ in $(seq 300); do [ -s "$work/$name" ] && return 0; sleep 0.1; done
        echo "picture server $name did not start" >&2
        return 1
    }
    port() { # port NAME: the port of SCHEME
        local ports
        read -r -a ports <"$work/$1"
        [ "$scheme" = http ] && echo "${ports[0]}" || echo "${ports[1]}"
    }
    if [ "$mode" = transfer ]; then
        serve big --width 2560 --height 2731 --same-picture || status=1
    else
        serve small && serve big --width 4096 --height 4267 --same-picture || status=1
    fi
    if [ $status = 0 ]; then
        wine "$windows/tests/trust_root_ca.exe" "$(windows_path "$work/pki/ca.der")" || status=$?
    fi
    if [ $status = 0 ] && [ "$mode" = transfer ]; then
        read -r http https <"$work/big"
        wine "$windows/bench/wine_fetch_bench.exe" transfer "$scheme" "localhost:$http" \
            "localhost:$https" "$runs" "$(windows_path "$work")" || status=$?
    elif [ $status = 0 ]; then
        wine "$windows/bench/wine_fetch_bench.exe" memory "$scheme" "localhost:$(port small)" \
            "localhost:$(port big)" "$(windows_path "$work")" || status=$?
    fi
    wineserver -k || true
    kill "${pids[@]}" 2>/dev/null
    wait "${pids[@]}" 2>/dev/null
    return $status
}
under_wine() { # under_wine FILTER: wine_tests.exe's tests of FILTER in one process
    WINE_TEST_FILTER=$1 tests/wine/run_under_wine.sh "$native/tests/picture_server" \
        "$windows/tests/wine_tests.exe"
}
wine_soak() {
    . scripts/wine-prefix.sh
    WALLPAPER_SOAK_CYCLES=$wine_soak_cycles \
        WALLPAPER_SOAK_SAMPLES=$(windows_path "$PWD/$logs/wine-soak.samples") \
        under_wine 'WineSoak.*'
}
two_copies_native() {
    WALLPAPER_TWO_COPIES_CYCLES=$two_copies_cycles "$native/tests/switcher_tests" \
        --gtest_filter='TwoCopies.*'
}
two_copies_wine() { WALLPAPER_TWO_COPIES_CYCLES=$two_copies_cycles under_wine 'WineTwoCopies.*'; }
windows7_imports() {
    tests/imports/check_imports.sh x86_64-w64-mingw32-objdump \
        "$windows/window/wallpaper-switcher.exe" tests/imports/windows7-imports.txt --manifest
}
native_soak_samples() {
    WALLPAPER_SOAK_SAMPLES=$PWD/$logs/native-soak.samples WALLPAPER_SOAK_CYCLES=$soak_cycles \
        "$native/tests/switcher_tests" --gtest_filter='Soak.*'
}
plot_soak() {
    gnuplot -e "windows='$logs/wine-soak.samples'; native='$logs/native-soak.samples';
                out='docs/soak.png'" scripts/plot-soak.gp && echo "Wrote docs/soak.png"
}

step build-wine build_wine
for scheme in http https; do
    step "wine-transfer-$scheme" wine_fetch transfer "$scheme"
    step "wine-memory-$scheme" wine_fetch memory "$scheme"
done
step wine-soak wine_soak
step two-copies-native two_copies_native
step two-copies-wine two_copies_wine
step windows7-imports windows7_imports

# The Windows rows of the figures table, and the section that explains them.
windows_rows() {
    local scheme name r w p line
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        r=$(figure "wine_transfer_${scheme}_ratio")
        row "Windows build (Wine): transfer $name, 20 MB: change_next / minimal WinHTTP client" "$r ($(figure "wine_transfer_${scheme}_program_ms") ms / $(figure "wine_transfer_${scheme}_minimal_ms") ms; then the wallpaper call $(figure "wine_transfer_${scheme}_wallpaper_ms") ms)" "at most 1.1" "$(met "$r" le 1.1)"
    done
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        w=$(figure "wine_memory_${scheme}_working_set_mb")
        p=$(figure "wine_memory_${scheme}_private_mb")
        row "Windows build (Wine): memory $name, 50 MB: growth of peak working set / peak private bytes" "$w MB / $p MB" "under 4 MB" "$(met "$(awk -v a="$w" -v b="$p" 'BEGIN { print (a > b ? a : b) }')" lt 4)"
    done
    line=$(grep -h '^wine soak:' "$logs/wine-soak.log" 2>/dev/null | tail -n 1 | tr -d '\r' | sed 's/^wine soak: //')
    row "Windows build (Wine): soak, $wine_soak_cycles cycles" "${line:-failed}" "from cycle 100: handles within 16, private bytes within 1024 kB; picture, folder and wallpaper checked every cycle" "$(passed wine-soak)"
    for where in native wine; do
        line=$(grep -h '^switching_copy: .* cycles,' "$logs/two-copies-$where.log" 2>/dev/null | tr -d '\r' | sed 's/^switching_copy: //' | paste -sd ';' | sed 's/;/; /g')
        row "Two copies on one folder ($where), $two_copies_cycles cycles each" "${line:-failed}" "no torn picture applied; only img.jpg left" "$(passed "two-copies-$where")"
    done
    row "Windows build: imports and manifest" "$(grep -h 'imported functions' "$logs/windows7-imports.log" 2>/dev/null | cut -d: -f2- | sed 's/^ //')" "nothing newer than Windows 7; manifest declares 7 and 8.1" "$(grep -q 'declares Windows 7 and 8.1' "$logs/windows7-imports.log" 2>/dev/null && echo yes || echo no)"
}
windows_section() {
    echo "## The Windows build under Wine"
    echo
    echo "The program people run is the Windows build (WinHTTP, Win32 files, the"
    echo "Win32 wallpaper call), measured here under $(wine --version 2>/dev/null) on the same machine."
    echo
    echo "- Transfer: \`bench/wine_fetch_bench.exe transfer\` times \`change_next\` (fetch into"
    echo "  the part file, check, move over img.jpg) until the image file is complete,"
    echo "  against a minimal WinHTTP client doing the same GET (WinHttpQueryDataAvailable,"
    echo "  WinHttpReadData into a 64 KiB buffer, one WriteFile per read), alternating,"
    echo "  $runs runs each after one warm-up of each, in one process; medians of the"
    echo "  per-run ratios. The loopback picture server serves one 20 MB BMP. The real"
    echo "  wallpaper call that follows is timed apart: the minimal client makes none."
    echo "  curl is no yardstick here: Wine's WinHTTP reads the socket 8 KiB at a time"
    echo "  whatever the caller asks, so the minimal client is the floor the platform allows."
    echo "- Memory: \`wine_fetch_bench.exe memory\` fetches a small picture, then a 50 MB one"
    echo "  through \`change_next\`; the growth of PeakWorkingSetSize, and of private bytes"
    echo "  (PagefileUsage, the commit charge; Wine 8 leaves PrivateUsage at 0 and keeps no"
    echo "  peak, so it is sampled every millisecond during the fetch)."
    echo "- Soak: \`tests/wine/wine_soak_test.cpp\` under Wine, cycles at interval 0 alternating"
    echo "  good pictures (plain, redirected) with every fault of the loopback server (error"
    echo "  pages, empty and HTML bodies, cut-off and reset bodies, oversize bodies, redirect"
    echo "  loops and a file: redirect, stalls ended by a 300 ms idle limit), with the real"
    echo "  wallpaper call. After every cycle: the image file holds the last good picture,"
    echo "  the folder holds nothing else, and every good picture reached the wallpaper call"
    echo "  (SPI_GETDESKWALLPAPER). Handles (GetProcessHandleCount; under Wine, which answers"
    echo "  0, this process's entries in the system handle table) and private bytes are"
    echo "  sampled every cycle. CI runs 300 cycles."
    echo "- Two copies: two processes (\`switching_copy\`) share one folder at interval 0"
    echo "  against the loopback server; each checks that every image file it applies is"
    echo "  a whole picture as the server made it. CI runs 200 cycles each natively and"
    echo "  100 under Wine. Windows refuses to replace a file that someone has open: when"
    echo "  one copy moves its picture over img.jpg while the other is applying it, the"
    echo "  move is now tried again for up to half a second (\`platform/file_steps_win.cpp\`;"
    echo "  before, about one cycle in eight failed under Wine). \"unreadable\" counts the"
    echo "  applies that found img.jpg being replaced at that moment: the wallpaper stays"
    echo "  as it was for that cycle. Nothing torn is applied."
    echo "- Imports: \`tests/imports/check_imports.sh\` compares the .exe's import table with"
    echo "  \`tests/imports/windows7-imports.txt\`; CI runs it too."
    echo
    echo "Handle count and private bytes per cycle, the Windows soak ($wine_soak_cycles cycles"
    echo "under Wine) beside the native one ($soak_cycles cycles; descriptors and resident"
    echo "anonymous memory):"
    echo
    echo "![Handles and private bytes per soak cycle, Windows build under Wine and native](soak.png)"
    echo
    echo "Where the Windows build's time went, and what was changed:"
    echo
    echo "- \`platform/http_winhttp.cpp\` set the connect, send and receive timeouts again"
    echo "  before every read, so that no wait could run past the fetch's total limit."
    echo "  Under Wine each read returns 8 KiB and each WinHttpSetTimeouts on a connected"
    echo "  request sets socket options through wineserver: for 20 MB that is about 2,600"
    echo "  reads and 5,000 extra round trips, which made the fetch 2 to 3.5 times the"
    echo "  minimal client's time. The timeouts are now set again only when the ones in"
    echo "  force could let a wait end past the deadline (in the last idle-limit's worth of"
    echo "  the total limit); the total limit holds as before."
    echo "- \`switcher/wallpaper_switcher.cpp\` wrote every piece WinHTTP handed over (8 KiB"
    echo "  under Wine) with a WriteFile of its own, as the minimal client does; it now"
    echo "  gathers them into blocks of 256 KiB (80 writes instead of 2,600 for 20 MB),"
    echo "  which pays for the one step the minimal client does not take: moving the"
    echo "  part file over img.jpg (10 to 25 ms for 20 MB under Wine). The block costs"
    echo "  256 KiB of memory while a fetch runs."
    echo "- \`platform/http_winhttp.cpp\` let WinHTTP keep each connection alive in a pool"
    echo "  of the process after its fetch. Keep-alive is now off: no connection outlives"
    echo "  its fetch, as with libcurl."
    echo "- Not mended, as it is Wine's: once in a soak run, at a random cycle, Wine starts"
    echo "  a worker thread of its own during a fetch (the handle count shows one more for"
    echo "  that cycle), and from then on private bytes sit about 990 kB higher, flat"
    echo "  again. That step stays inside the 1 MB allowed, with little to spare; it shows"
    echo "  in the plot when the run had it."
    echo "- The wallpaper call itself takes 80 to 220 ms for a 20 MB BMP under Wine (it"
    echo "  reads the picture); it comes after the image file is complete."
}

if [ -n "${BENCH_WINDOWS_ONLY:-}" ]; then
    step soak-release native_soak_samples
    step soak-plot plot_soak
    row() { printf '| %s | %s | %s | %s |\n' "$@"; }
    passed() { grep -q '^\[  PASSED  \] 1 test' "$logs/$1.log" 2>/dev/null && echo yes || echo no; }
    {
        echo "Run: BENCH_WINDOWS_ONLY=1 BENCH_RUNS=$runs BENCH_SOAK_CYCLES=$soak_cycles"
        echo "BENCH_WINE_SOAK_CYCLES=$wine_soak_cycles BENCH_TWO_COPIES_CYCLES=$two_copies_cycles"
        echo "scripts/bench.sh, $started, load average $load_before, $((SECONDS / 60)) minutes."
        echo
        windows_rows
        echo
        windows_section
    } >"$logs/windows-section.md"
    echo "Wrote $logs/windows-section.md"
    if [ ${#failed[@]} -gt 0 ]; then
        echo "Failed: ${failed[*]}" >&2
        exit 1
    fi
    exit 0
fi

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
step soak-release native_soak_samples
step soak-plot plot_soak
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
    windows_rows
    row "Soak, $soak_cycles cycles (Release): resident set since cycle 100" "$soak_kb kB; $(soak_line soak-release | sed 's/;.*//; s/^soak: //')" "within 1024 kB; no descriptor or file left" "$(passed soak-release)"
    row "Soak, $soak_cycles cycles under AddressSanitizer/LeakSanitizer" "$(soak_line soak-asan | sed 's/;.*//; s/^soak: //')" "clean" "$(passed soak-asan)"
    for target in interval_fuzz picture_format_fuzz; do
        done_line=$(grep -h "^$target:" "$logs/fuzz.log" 2>/dev/null | sed "s/^$target: //")
        row "Fuzzing $target, $fuzz_seconds s" "${done_line:-failed}" "no crash, no disagreement" "$([ -n "$done_line" ] && echo yes || echo no)"
    done
    echo
    windows_section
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
