#!/usr/bin/env bash
# Fails when a Windows program imports a function that is not on the list of
# Windows 7 functions it may import, or (with --manifest) when its embedded
# manifest does not declare Windows 7 and 8.1 among its supported systems.
#
#   check_imports.sh OBJDUMP PROGRAM.exe ALLOW-LIST [--manifest]
set -euo pipefail
objdump=$1
exe=$2
allowed=$3
check_manifest=${4:-}

# "dll function" per import, DLL names in lower case. objdump prints each
# DLL's name, then one line per function: address, hint, name.
imports=$(mktemp)
trap 'rm -f "$imports"' EXIT
"$objdump" -p "$exe" | awk '
    /^[ \t]*DLL Name:/ { dll = tolower($3); next }
    dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll, $3 }
    /^[ \t]*$/ { if (seen_functions) dll = ""; seen_functions = 0; next }
    dll != "" { seen_functions = 1 }
' | sort -u >"$imports"
if [ ! -s "$imports" ]; then
    echo "no imports read from $exe" >&2
    exit 1
fi

unexpected=$(grep -v '^[[:space:]]*\(#\|$\)' "$allowed" | awk '{ print tolower($1), $2 }' | sort -u |
    comm -23 "$imports" -)
if [ -n "$unexpected" ]; then
    echo "$(basename "$exe") imports functions that are not on $(basename "$allowed"):" >&2
    echo "$unexpected" | sed 's/^/  /' >&2
    echo "Call anything newer than Windows 7 through GetProcAddress; add a Windows 7 function to the list." >&2
    exit 1
fi
echo "$(basename "$exe"): $(wc -l <"$imports") imported functions, all on the Windows 7 list"

if [ "$check_manifest" = --manifest ]; then
    for system in "Windows 7:35138b9a-5d96-4fbd-8e2d-a2440225f93a" \
                  "Windows 8.1:1f676c76-80e1-4239-95bb-83d0f6d0da78"; do
        if ! grep -qa "supportedOS Id=\"{${system#*:}}\"" "$exe"; then
            echo "$(basename "$exe"): the embedded manifest does not declare ${system%%:*}" >&2
            exit 1
        fi
    done
    echo "$(basename "$exe"): the manifest declares Windows 7 and 8.1"
fi
