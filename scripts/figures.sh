# shellcheck shell=bash
# Puts a benchmark's figures into a document (docs/performance.md) between the
# document's marker lines for them; the prose around them is the document's
# own and stays as it is. Source it.

# put_figures <document> <name> <file>: replaces what stands between the lines
#   <!-- figures: NAME -->   and   <!-- figures end: NAME -->
# with the lines of <file>. Fails, changing nothing, unless the document has
# each line once, in that order.
put_figures() {
    local doc=$1 name=$2 file=$3 begin end
    begin="<!-- figures: $name -->"
    end="<!-- figures end: $name -->"
    if ! awk -v begin="$begin" -v end="$end" '
            $0 == begin { b++; at = NR } $0 == end { e++; if (!at) late = 1 }
            END { exit !(b == 1 && e == 1 && !late) }' "$doc"; then
        echo "${0##*/}: $doc needs the lines '$begin' and '$end', once each and in" \
            "that order, for these figures" >&2
        return 1
    fi
    awk -v begin="$begin" -v end="$end" -v file="$file" '
        $0 == begin { print; while ((getline line < file) > 0) print line; skip = 1; next }
        $0 == end { skip = 0 }
        !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
}
