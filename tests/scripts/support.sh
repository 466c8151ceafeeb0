# shellcheck shell=bash
# Helpers of the scripts' tests; source it.
# start_peer <mode> [code]: tests/scripts/loopback_peer.py on a free port; sets
# peer_port and peer_pid (ended by end_peers, which the caller traps on EXIT).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peer_pids=()
start_peer() {
    local port_file
    port_file=$(mktemp -u /tmp/wallpaper-peer.XXXXXX)
    python3 "$here/loopback_peer.py" "$@" "$port_file" &
    peer_pid=$!
    peer_pids+=("$peer_pid")
    for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
    peer_port=$(cat "$port_file")
    rm -f "$port_file"
    [ -n "$peer_port" ]
}
end_peers() {
    local pid
    for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${peer_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
failures=0
# check <what> <command...>: counts a failure when the command fails.
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
