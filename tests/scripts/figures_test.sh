#!/usr/bin/env bash
# Figures put into a document between its marker lines: the block is replaced
# and the prose around it kept; a document without the markers is refused and
# left as it was.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/figures.sh
. "$root/scripts/figures.sh"
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
work=$(mktemp -d /tmp/wallpaper-figures.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/doc.md" <<'DOC'
# Title
Prose before.
<!-- figures: speed -->
| old | 1 |
| old | 2 |
<!-- figures end: speed -->
Prose between.
<!-- figures: size -->
kept
<!-- figures end: size -->
Prose after.
DOC
printf '| new | 3 |\n' >"$work/speed"
cat >"$work/expected.md" <<'DOC'
# Title
Prose before.
<!-- figures: speed -->
| new | 3 |
<!-- figures end: speed -->
Prose between.
<!-- figures: size -->
kept
<!-- figures end: size -->
Prose after.
DOC
check "the block is replaced, the prose and other blocks kept" \
    eval 'put_figures "$work/doc.md" speed "$work/speed" && diff "$work/expected.md" "$work/doc.md"'
check "put again, the same document" \
    eval 'put_figures "$work/doc.md" speed "$work/speed" && diff "$work/expected.md" "$work/doc.md"'
check "a block the document lacks is refused, the document unchanged" \
    eval '! put_figures "$work/doc.md" memory "$work/speed" 2>/dev/null && diff "$work/expected.md" "$work/doc.md"'
printf 'a\n<!-- figures end: x -->\n<!-- figures: x -->\nb\n' >"$work/reversed.md"
cp "$work/reversed.md" "$work/reversed-before.md"
check "markers in the wrong order are refused" \
    eval '! put_figures "$work/reversed.md" x "$work/speed" 2>/dev/null && diff "$work/reversed-before.md" "$work/reversed.md"'
[ "$failures" = 0 ]
