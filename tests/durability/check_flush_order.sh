#!/usr/bin/env bash
# Runs switcher tests under strace and checks the order of the system calls
# behind every picture moved into place: the part file's data is flushed
# (fsync) after its last write and before the rename over the image file, and
# the folder is flushed after the rename. Fails when no picture was moved.
#
#   check_flush_order.sh <switcher_tests> <gtest filter>
set -euo pipefail
tests=$1
filter=$2

command -v strace >/dev/null || {
    echo "strace is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
}
trace=$(mktemp /tmp/wallpaper-flush-order.XXXXXX)
trap 'rm -f "$trace"' EXIT

# -y names each descriptor's file; -s 0 leaves the written bytes out.
if ! strace -f -qq -y -s 0 -o "$trace" \
    -e trace=write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2 \
    "$tests" --gtest_filter="$filter" >"$trace.out" 2>&1; then
    cat "$trace.out" >&2
    rm -f "$trace.out"
    echo "the tests failed under strace" >&2
    exit 1
fi
rm -f "$trace.out"

awk '
    function dirname(p) { sub(/\/[^\/]*$/, "", p); return p == "" ? "/" : p }
    # A call split by another thread ("<unfinished ...>" ... "<... fsync
    # resumed>") counts where it returned.
    / <unfinished \.\.\.>$/ { pending[$1] = $0; sub(/ <unfinished \.\.\.>$/, "", pending[$1]); next }
    /<\.\.\. [a-z0-9_]+ resumed>/ {
        line = pending[$1]; rest = $0; sub(/^.*resumed>/, "", rest); $0 = line rest
    }
    {
        call = $2; sub(/\(.*/, "", call)
        result = $0; sub(/.*\) += /, "", result); sub(/ .*/, "", result)
        if (result == "" || result ~ /^-/) next
        n++
    }
    call ~ /^(write|pwrite64|writev|fsync|fdatasync)$/ {
        if (!match($0, /\([0-9]+<[^>]*>/)) next
        file = substr($0, RSTART, RLENGTH); sub(/^\([0-9]+</, "", file); sub(/>$/, "", file)
        if (call ~ /write/) { synced[file] = 0; written[file] = 1; next }
        synced[file] = n
        for (t in unsynced_folder) if (unsynced_folder[t] == file) delete unsynced_folder[t]
        next
    }
    call ~ /^rename/ {
        line = $0; k = 0
        while (match(line, /"[^"]*"/)) { names[++k] = substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) }
        from = names[1]; to = names[2]
        if (from !~ /\.part$/) next
        moved++
        if (!written[from]) { print "no write seen to " from; bad++ }
        if (!synced[from]) { print "moved without a flush after its last write: " from; bad++ }
        unsynced_folder[to "#" moved] = dirname(to)
    }
    END {
        for (t in unsynced_folder) { sub(/#.*/, "", t); print "folder not flushed after moving over " t; bad++ }
        if (!moved) { print "no part file was moved into place"; bad++ }
        printf "%d part files moved into place, %d faults in the order\n", moved, bad
        exit bad > 0
    }
' "$trace"
