#!/usr/bin/env bash
# The wait of scripts/run.sh for the picture service: it gives up within its
# time limit on a port held by something that never answers, and on a port
# nothing listens on; it returns at once when the service answers.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
log=/dev/null
# shellcheck source=scripts/run-steps.sh
. "$root/scripts/run-steps.sh"
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
trap end_peers EXIT

# took <low> <high> <expected status> <seconds> <url>: wait_for_http ends with
# the status, after <low> to <high> seconds. The low bound has 200 ms of slack:
# the wait gives up once less than 100 ms of its limit are left.
took() {
    local low=$1 high=$2 expected=$3 start status=0 elapsed
    shift 3
    start=$(now_ms)
    wait_for_http "$@" || status=$?
    elapsed=$(($(now_ms) - start))
    echo "  status $status after $elapsed ms"
    [ "$status" = "$expected" ] &&
        awk -v e="$elapsed" -v l="$low" -v h="$high" 'BEGIN { exit !(e >= l * 1000 - 200 && e <= h * 1000) }'
}

start_peer silent
check "a port that never answers: gives up at its 3 s limit" \
    took 3 5 1 3 "http://127.0.0.1:$peer_port/"
start_peer closed
check "a port nothing listens on: gives up after its 2 s limit" \
    took 2 4 1 2 "http://127.0.0.1:$peer_port/"
start_peer status 200
check "a service that answers: ready at once" took 0 1.5 0 10 "http://127.0.0.1:$peer_port/"
[ "$failures" = 0 ]
