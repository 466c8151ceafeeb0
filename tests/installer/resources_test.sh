#!/usr/bin/env bash
# What Explorer reads from the program's file: the icon (its first icon group,
# with 16, 24, 32, 48 and 256 px images) and the version details (product name,
# file description in Chinese and English, version, copyright), and the
# version in the numeric part too.
#   resources_test.sh <wallpaper-switcher.exe> <version x.y.z>
set -euo pipefail
program=$1
version=$2
work=$(mktemp -d /tmp/wallpaper-resources.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

wrestool -l "$program" >"$work/list"
check "one icon group, number 1" grep -q -- '--type=14 --name=1 ' "$work/list"
wrestool -x --type=group_icon --name=1 "$program" -o "$work/icon.ico"
for size in 16 24 32 48 256; do
    check "icon has a ${size} px image" grep -q -- "--width=$size --height=$size --bit-depth=32" \
        <(icotool -l "$work/icon.ico")
done

wrestool -x --raw --type=version "$program" -o "$work/version.bin"
# The strings of the version resource are UTF-16: one per line.
iconv -f UTF-16LE -t UTF-8 "$work/version.bin" | tr '\0' '\n' | tr -cd '[:print:]\n\200-\377' \
    | grep -v '^$' >"$work/version.txt"
has_entry() { # <key> <value>: in one of the language blocks
    awk -v key="$1" -v value="$2" '
        $0 ~ key "$" { want = 1; next }
        want { if ($0 == value) found = 1; want = 0 }
        END { exit !found }' "$work/version.txt"
}
check "Chinese block" grep -qx '080404B0' "$work/version.txt"
check "English block" grep -qx '040904B0' "$work/version.txt"
check "product name (Chinese)" has_entry ProductName "壁纸切换"
check "product name (English)" has_entry ProductName "Wallpaper Switcher"
# Task Manager's name for the process.
check "file description (Chinese)" has_entry FileDescription "壁纸切换"
check "file description (English)" has_entry FileDescription "Wallpaper Switcher"
check "file version $version" has_entry FileVersion "$version"
check "product version $version" has_entry ProductVersion "$version"
check "copyright" has_entry LegalCopyright "Copyright © 2026 Vemrak"
check "original file name" has_entry OriginalFilename "wallpaper-switcher.exe"

# VS_FIXEDFILEINFO: after its signature, the structure version, then the file
# version as major.minor (high and low word) and patch.build.
IFS=. read -r major minor patch <<<"$version"
fixed() {
    python3 - "$work/version.bin" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.index(struct.pack("<I", 0xFEEF04BD))
_, _, ms, ls, pms, pls = struct.unpack_from("<6I", data, at)
print(ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF, pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)
PY
}
check "numeric file and product version $version.0" test "$(fixed)" = "$major $minor $patch 0 $major $minor $patch 0"

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "Icon and version details present."
