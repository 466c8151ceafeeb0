#!/usr/bin/env bash
# The load generators as scripts/bench-service.sh runs them: a failed ab or
# wrk run fails loudly, and ab's successes leave out the requests that failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/load-tools.sh
. "$root/scripts/load-tools.sh"
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
work=$(mktemp -d /tmp/wallpaper-load-tools.XXXXXX)
trap 'end_peers; rm -rf "$work"' EXIT

# fails_saying <text> <command...>: the command fails and says <text> on stderr.
fails_saying() {
    local text=$1 status=0
    shift
    "$@" >"$work/out" 2>"$work/err" || status=$?
    sed 's/^/  /' "$work/err"
    [ "$status" != 0 ] && grep -q "$text" "$work/err"
}
# prints <expected> <command...>: the command succeeds and prints <expected>.
prints() {
    local expected=$1 got
    shift
    got=$("$@") || return 1
    echo "  printed $got"
    [ "$got" = "$expected" ]
}

start_peer closed
closed=http://127.0.0.1:$peer_port/
check "ab against a port nothing listens on fails, with its exit code" \
    fails_saying "ab failed: exit code" run_ab "$work/ab.log" -q -n 20 -c 2 "$closed"
check "wrk against a port nothing listens on fails" \
    fails_saying "wrk failed" run_wrk "$work/wrk.log" -t 1 -c 2 -d 1s "$closed"

start_peer status 500
errors=http://127.0.0.1:$peer_port/
check "ab whose every answer is an error fails" \
    fails_saying "ab failed: no request succeeded" run_ab "$work/ab.log" -q -n 20 -c 2 "$errors"
check "wrk whose every answer is an error fails" \
    fails_saying "wrk failed: no good answer" \
    run_wrk "$work/wrk.log" -t 1 -c 2 -d 1s "$errors"

start_peer status 200
good=http://127.0.0.1:$peer_port/
check "ab's successes: all 20 requests" prints 20 run_ab "$work/ab.log" -q -n 20 -c 2 "$good"
check "wrk against an answering service succeeds" run_wrk "$work/wrk.log" -t 1 -c 2 -d 1s "$good"
check "wrk's successes: the requests it completed" \
    test "$(wrk_successes "$work/wrk.log")" = "$(awk '/ requests in / { print $1 }' "$work/wrk.log")"
[ "$failures" = 0 ]
