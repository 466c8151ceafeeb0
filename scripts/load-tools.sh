# shellcheck shell=bash
# The load generators of the benchmarks (ab, wrk), run so that a failed run
# fails loudly instead of giving figures; source it.

# load_failed <tool> <why> <output> [<log>]: says so, with the end of the
# tool's output, and where the whole of it is.
load_failed() {
    echo "${0##*/}: $1 failed: $2; its last lines (all in ${4:-$3}):" >&2
    tail -n 5 "$3" | sed 's/^/  /' >&2
}

# run_wrk <log> <wrk arguments...>: wrk's output in <log>, with the number
# of good answers ("good_answers N") and of others ("bad_answers N"). A good
# answer is a 2xx, or with WRK_EXPECT=302 only a 302 with a Location. A
# request script given as -s FILE keeps its request(); run_wrk adds the
# counting to it. Fails when wrk fails, completes no request, meets any socket
# error (connect, read, write, timeout) or gets any answer that is not good.
run_wrk() {
    local log=$1 status=0 script args=() bad good sockets
    shift
    script=$(mktemp --suffix=.lua)
    while [ $# -gt 0 ]; do
        if [ "$1" = -s ] && [ $# -ge 2 ]; then
            cat "$2" >>"$script"
            shift 2
        else
            args+=("$1")
            shift
        fi
    done
    if [ "${WRK_EXPECT:-}" = 302 ]; then
        echo "expect_redirect = true" >>"$script"
    else
        echo "expect_redirect = false" >>"$script"
    fi
    cat >>"$script" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
good, bad = 0, 0
function response(status, headers)
    local ok
    if expect_redirect then
        ok = status == 302 and (headers["Location"] or headers["location"] or "") ~= ""
    else
        ok = status >= 200 and status < 300
    end
    if ok then good = good + 1 else bad = bad + 1 end
end
function done()
    local g, b = 0, 0
    for _, thread in ipairs(threads) do
        g, b = g + thread:get("good"), b + thread:get("bad")
    end
    io.write(string.format("good_answers %d\nbad_answers %d\n", g, b))
end
LUA
    wrk -s "$script" "${args[@]}" >"$log" 2>&1 || status=$?
    rm -f "$script"
    if [ "$status" != 0 ]; then
        load_failed wrk "exit code $status" "$log"
        return 1
    fi
    good=$(awk '/^good_answers/ { print $2 }' "$log")
    bad=$(awk '/^bad_answers/ { print $2 }' "$log")
    sockets=$(awk '/Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' "$log")
    if [ -z "$good" ] || [ "$good" = 0 ]; then
        load_failed wrk "no good answer" "$log"
        return 1
    fi
    if [ "$sockets" != 0 ]; then
        load_failed wrk "$sockets socket errors" "$log"
        return 1
    fi
    if [ "${bad:-0}" != 0 ]; then
        load_failed wrk "$bad answers were not ${WRK_EXPECT:-2xx}" "$log"
        return 1
    fi
}

# wrk_successes <log>: the good answers of a wrk run (see run_wrk).
wrk_successes() {
    awk '/^good_answers/ { print $2 }' "$1"
}

# wrk_rate <log>: good answers per second over the run's length.
wrk_rate() {
    awk '/^good_answers/ { n = $2 }
        / requests in / { t = $4; u = t; sub(/[a-z]+,?$/, "", t); sub(/^[0-9.]+/, "", u)
            if (u ~ /^ms/) t /= 1000; else if (u ~ /^m,?$/) t *= 60 }
        END { printf "%.0f", (t > 0 ? n / t : 0) }' "$1"
}

# run_ab <log> <ab arguments...>: adds ab's output to <log> and prints how many
# requests succeeded (completed, not failed, answered 2xx). Fails when ab
# fails or no request succeeded.
run_ab() {
    local log=$1 status=0 output succeeded
    shift
    output=$(mktemp)
    ab "$@" >"$output" 2>&1 || status=$?
    cat "$output" >>"$log"
    succeeded=$(awk '/^Complete requests:/ { c = $3 } /^Failed requests:/ { f = $3 }
        /^Non-2xx responses:/ { n = $3 } END { print c - f - n }' "$output")
    if [ "$status" != 0 ]; then
        load_failed ab "exit code $status" "$output" "$log"
    elif [ "$succeeded" -le 0 ]; then
        load_failed ab "no request succeeded" "$output" "$log"
    else
        rm -f "$output"
        echo "$succeeded"
        return 0
    fi
    rm -f "$output"
    return 1
}

# free_ports <n>: n loopback ports free at this moment, on one line.
free_ports() {
    python3 -c 'import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))' "$1"
}
