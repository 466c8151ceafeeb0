# shellcheck shell=bash
# The load generators of the benchmarks (ab, wrk), run so that a failed run
# fails loudly instead of giving figures; source it.

# load_failed <tool> <why> <output> [<log>]: says so, with the end of the
# tool's output, and where the whole of it is.
load_failed() {
    echo "${0##*/}: $1 failed: $2; its last lines (all in ${4:-$3}):" >&2
    tail -n 5 "$3" | sed 's/^/  /' >&2
}

# run_wrk <log> <wrk arguments...>: wrk's output in <log>. Fails when wrk
# fails, completes no request, or every request it completed was an error.
run_wrk() {
    local log=$1 status=0 requests errors
    shift
    wrk "$@" >"$log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        load_failed wrk "exit code $status" "$log"
        return 1
    fi
    requests=$(awk '/ requests in / { print $1 }' "$log")
    if [ -z "$requests" ] || [ "$requests" = 0 ]; then
        load_failed wrk "no request completed" "$log"
        return 1
    fi
    errors=$(awk '/Non-2xx/ { n += $5 } END { print n + 0 }' "$log")
    if [ "$errors" -ge "$requests" ]; then
        load_failed wrk "every request was answered with an error" "$log"
        return 1
    fi
}

# wrk_successes <log>: the requests of a wrk run that got a 2xx answer.
wrk_successes() {
    awk '/ requests in / { r = $1 } /Non-2xx/ { n += $5 } END { print r - n }' "$1"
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
