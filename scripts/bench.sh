#!/usr/bin/env bash
# Measures what the switcher costs the machine it runs on: transfer time
# against curl (HTTP and HTTPS), memory of a large fetch, CPU while waiting,
# the flush of the picture to the disk, start-up under Wine against a minimal
# Win32 program, the .exe's size and imports; then the long soak (plain and
# under AddressSanitizer/LeakSanitizer) and the fuzzers, longer than CI runs
# them. Takes about 20 minutes on 2 cores. The figures go into
# docs/performance.md between its marker lines (scripts/figures.sh); the
# prose around them is the document's own.
#
#   scripts/bench.sh
#
# Shorter runs for trying it out: BENCH_RUNS (transfer runs, 21),
# BENCH_WAIT_SECONDS (60), BENCH_STARTUP_RUNS (11), BENCH_SOAK_CYCLES (10000),
# BENCH_FUZZ_SECONDS (300 per target), BENCH_FOLDER_RUNS (41).
# The Windows build under Wine: BENCH_WINE_SOAK_CYCLES (2000),
# BENCH_TWO_COPIES_CYCLES (500). The Windows part adds about 5 minutes to a
# full run.
# One part alone, writing only its own figures: BENCH_ONLY=windows (the
# Windows build, with the native soak its plot needs; BENCH_WINDOWS_ONLY=1
# says the same), BENCH_ONLY=flush (the flush, about a minute) or
# BENCH_ONLY=folder (a folder category's cycle up to 100,000 pictures, a few
# minutes).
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
folder_runs=${BENCH_FOLDER_RUNS:-41}
only=${BENCH_ONLY:-}
[ -z "${BENCH_WINDOWS_ONLY:-}" ] || only=windows
case $only in
    "" | windows | flush | folder) ;;
    *)
        echo "bench.sh: BENCH_ONLY is windows, flush or folder" >&2
        exit 2
        ;;
esac
# wants <part>: true when this run measures that part.
wants() { [ -z "$only" ] || [ "$only" = "$1" ]; }
jobs=$(nproc)
native=build/bench-linux
asan=build/bench-asan
windows=build/bench-windows
logs=build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.samples
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
doc=docs/performance.md
# shellcheck source=scripts/figures.sh
. scripts/figures.sh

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
        cmake --build "$native" -j "$jobs" --target bench_switcher bench_folder switcher_tests \
            picture_server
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
wants windows && step build-windows build_windows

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

if wants windows; then
    step build-wine build_wine
    for scheme in http https; do
        step "wine-transfer-$scheme" wine_fetch transfer "$scheme"
        step "wine-memory-$scheme" wine_fetch memory "$scheme"
    done
    step wine-soak wine_soak
    step two-copies-native two_copies_native
    step two-copies-wine two_copies_wine
    step windows7-imports windows7_imports
fi

# The Windows rows of the figures.
windows_rows() {
    local scheme name r w p line
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        r=$(figure "wine_transfer_${scheme}_ratio")
        row "Windows build (Wine): transfer $name, 20 MB: change_next / minimal WinHTTP client that flushes and moves its file" "$r ($(figure "wine_transfer_${scheme}_program_ms") ms / $(figure "wine_transfer_${scheme}_minimal_ms") ms; then the wallpaper call $(figure "wine_transfer_${scheme}_wallpaper_ms") ms)" "at most 1.1" "$(met "$r" le 1.1)"
    done
    for scheme in http https; do
        name=$(echo "$scheme" | tr a-z A-Z)
        w=$(figure "wine_memory_${scheme}_working_set_mb")
        p=$(figure "wine_memory_${scheme}_private_mb")
        row "Windows build (Wine): memory $name, 50 MB: growth of peak working set / peak private bytes" "$w MB / $p MB" "under 4 MB" "$(met "$(awk -v a="$w" -v b="$p" 'BEGIN { print (a > b ? a : b) }')" lt 4)"
    done
    line=$(grep -h '^wine soak:' "$logs/wine-soak.log" 2>/dev/null | tail -n 1 | tr -d '\r' | sed 's/^wine soak: //')
    row "Windows build (Wine): soak, $wine_soak_cycles cycles" "${line:-failed}" "from cycle 100: handles within 16, at most 4 more threads, heap bytes in use within 32 kB; picture, folder and wallpaper checked every cycle" "$(passed wine-soak)"
    for where in native wine; do
        line=$(grep -h '^switching_copy: .* cycles,' "$logs/two-copies-$where.log" 2>/dev/null | tr -d '\r' | sed 's/^switching_copy: //' | paste -sd ';' | sed 's/;/; /g')
        row "Two copies on one folder ($where), $two_copies_cycles cycles each" "${line:-failed}" "no torn picture applied; only img.jpg left" "$(passed "two-copies-$where")"
    done
    row "Windows build: imports and manifest" "$(grep -h 'imported functions' "$logs/windows7-imports.log" 2>/dev/null | cut -d: -f2- | sed 's/^ //')" "nothing newer than Windows 7; manifest declares 7 and 8.1" "$(grep -q 'declares Windows 7 and 8.1' "$logs/windows7-imports.log" 2>/dev/null && echo yes || echo no)"
}

# ---- the benchmarks ----

bench=$native/bench/bench_switcher
if [ -z "$only" ]; then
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
fi
wants flush && step flush "$bench" flush --runs "$runs"
if wants folder; then
    # On the disk, as the program runs; then in memory (tmpfs), where no
    # flush hides the program's own work.
    step folder "$native/bench/bench_folder" --runs "$folder_runs" --label disk
    if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
        step folder-memory env TMPDIR=/dev/shm "$native/bench/bench_folder" --runs "$folder_runs" \
            --label memory
    fi
fi

# ---- endurance ----

soak() {
    WALLPAPER_SOAK_CYCLES=$soak_cycles "$1/tests/switcher_tests" --gtest_filter='Soak.*'
}
if wants windows; then
    step soak-release native_soak_samples
    step soak-plot plot_soak
fi
if [ -z "$only" ]; then
    step build-asan build_asan
    step soak-asan soak "$asan"
    step fuzz env FUZZ_BUILD_DIR=build/bench-fuzz scripts/fuzz.sh "$fuzz_seconds"
fi

# ---- the figures, into docs/performance.md ----

soak_line() { grep -h '^soak:' "$logs/$1.log" 2>/dev/null | tail -n 1; }
passed() { grep -q '^\[  PASSED  \] 1 test' "$logs/$1.log" 2>/dev/null && echo yes || echo no; }
row() { printf '| %s | %s | %s | %s |\n' "$@"; }
run_line() {
    echo "Run: $started, load average when it began $load_before (the machine is shared);"
    echo "$*."
}

machine_figures() {
    echo "- Date: $started"
    echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
    echo "- Memory: $(free -h | awk '/^Mem:/ { print $2 }')"
    echo "- System: Debian $(cat /etc/debian_version), Linux $(uname -r)"
    echo "- Load average when the run began: $load_before (the machine is shared)"
    echo "- Compilers: $(g++ --version | head -n 1); $(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
    echo "- $(curl --version | head -n 1 | cut -d' ' -f1-4)"
    echo "- $(wine --version 2>/dev/null)"
}

main_figures() {
    local scheme name r p m w soak_kb target done_line
    soak_kb=$(soak_line soak-release | sed -n 's/.*resident set \([+-][0-9]*\) kB.*/\1/p')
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
    row "Soak, $soak_cycles cycles (Release): resident set since cycle 100" "${soak_kb:-n/a} kB; $(soak_line soak-release | sed 's/;.*//; s/^soak: //')" "within 1024 kB; no descriptor or file left" "$(passed soak-release)"
    row "Soak, $soak_cycles cycles under AddressSanitizer/LeakSanitizer" "$(soak_line soak-asan | sed 's/;.*//; s/^soak: //')" "clean" "$(passed soak-asan)"
    for target in interval_fuzz picture_format_fuzz; do
        done_line=$(grep -h "^$target:" "$logs/fuzz.log" 2>/dev/null | sed "s/^$target: //")
        row "Fuzzing $target, $fuzz_seconds s" "${done_line:-failed}" "no crash, no disagreement" "$([ -n "$done_line" ] && echo yes || echo no)"
    done
}

windows_figures() {
    run_line "BENCH_RUNS=$runs BENCH_WINE_SOAK_CYCLES=$wine_soak_cycles" \
        "BENCH_TWO_COPIES_CYCLES=$two_copies_cycles, the native soak in the plot" \
        "BENCH_SOAK_CYCLES=$soak_cycles; $(wine --version 2>/dev/null)"
    echo
    row "Figure" "Value" "Goal" "Met"
    row "---" "---" "---" "---"
    windows_rows
}

flush_figures() {
    local mb
    run_line "BENCH_RUNS=$runs alternating runs per size; the pictures saved on" \
        "$(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 " (" $1 ")" }')"
    echo
    echo "| Picture | change_next over HTTP | Save without flush | Save with flush | Flush | Flush / change_next |"
    echo "| --- | --- | --- | --- | --- | --- |"
    for mb in 1 5 20; do
        printf '| %s MB | %s ms | %s ms | %s ms | %s ms | %s |\n' \
            "$(awk -v b="$(figure "flush_${mb}mb_bytes")" 'BEGIN { printf "%.1f", b / 1048576 }')" \
            "$(figure "flush_${mb}mb_transfer_ms")" "$(figure "flush_${mb}mb_save_without_ms")" \
            "$(figure "flush_${mb}mb_save_with_ms")" "$(figure "flush_${mb}mb_ms")" \
            "$(figure "flush_${mb}mb_share")"
    done
    echo
    echo "Growth with the picture's size, a line through 1 and 20 MB: about"
    echo "$(figure flush_fixed_ms) ms + $(figure flush_per_mb_ms) ms per MB."
}

folder_figures() {
    local place name label
    run_line "BENCH_FOLDER_RUNS=$folder_runs alternating runs per folder; the disk:" \
        "$(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 " (" $1 ")" }')"
    for place in disk memory; do
        echo
        if [ "$place" = disk ]; then
            echo "On the disk:"
        else
            echo "In memory (tmpfs, /dev/shm):"
        fi
        echo
        echo "| Pictures | First cycle (lists the folder) | Memory of the list | Cycle | Floor | Cycle / floor | Cycle / 10 pictures | Check of the folders |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
        for name in 10 1000 100000 100000x1000; do
            case $name in
                100000x1000) label="100,000 in 1,000 folders" ;;
                100000) label="100,000" ;;
                1000) label="1,000" ;;
                *) label=$name ;;
            esac
            name=folder_${place}_$name
            printf '| %s | %s ms | %s MB | %s ms | %s ms | %s | %s | %s µs |\n' "$label" \
                "$(figure "${name}_first_ms")" "$(figure "${name}_list_mb")" \
                "$(figure "${name}_cycle_ms")" "$(figure "${name}_floor_ms")" \
                "$(figure "${name}_over_floor")" "$(figure "${name}_ratio")" \
                "$(figure "${name}_check_us")"
        done
    done
    echo
    echo "Goal: a cycle at 100,000 pictures within 1.2 × one at 10, on the disk:" \
        "$(met "$(figure folder_disk_100000_ratio)" le 1.2)."
}

parameter_figures() {
    echo "Parameters of this run: BENCH_RUNS=$runs BENCH_WAIT_SECONDS=$wait_seconds"
    echo "BENCH_STARTUP_RUNS=$startup_runs BENCH_SOAK_CYCLES=$soak_cycles BENCH_FUZZ_SECONDS=$fuzz_seconds"
    echo "BENCH_WINE_SOAK_CYCLES=$wine_soak_cycles BENCH_TWO_COPIES_CYCLES=$two_copies_cycles"
    echo "BENCH_FOLDER_RUNS=$folder_runs;"
    echo "the whole run took $((SECONDS / 60)) minutes."
}

output_figures() {
    local name
    echo '```'
    for name in transfer-http transfer-https memory-http memory-https wait flush; do
        grep -hv '^figure ' "$logs/$name.log" 2>/dev/null
    done
    grep -h '^run ' "$logs/startup.log" 2>/dev/null | sed 's/^/startup /'
    echo '```'
}

# write <name>: the block <name> of $doc from <name>_figures.
write() {
    "${1}_figures" >"$logs/figures-$1.md"
    put_figures "$doc" "$1" "$logs/figures-$1.md" || failed+=("figures-$1")
}
case $only in
    windows) write windows ;;
    flush) write flush ;;
    folder) write folder ;;
    *) for block in machine main windows flush folder parameter output; do write "$block"; done ;;
esac
echo "Wrote the figures into $doc"

# ---- the picture service (nginx): its own figures in docs/performance.md ----
[ -n "$only" ] || step service-capacity scripts/bench-service.sh

if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
