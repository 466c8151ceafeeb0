#!/usr/bin/env bash
# The package step, run into a folder of its own: it makes the ZIP and the
# installer, prints the SHA-256 of both, and writes winget and scoop manifests
# that pass their check. Then the check itself: each manifest spoilt in one
# way must fail it, naming the fault.
#   package_test.sh <build dir> <python3> <check_manifests.py>
set -euo pipefail
build_dir=$1
python=$2
checker=$3

work=$(mktemp -d /tmp/wallpaper-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$work/out

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

echo "=== cpack into $out ==="
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
cat "$work/cpack.log"

zip=$(find "$out" -maxdepth 1 -name '*-win64.zip')
installer=$(find "$out" -maxdepth 1 -name '*-win64-setup.exe')
[ -f "$zip" ] && [ -f "$installer" ] || { echo "ZIP or installer missing in $out" >&2; exit 1; }
for file in "$zip" "$installer"; do
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    grep -qF "SHA-256 ${sum^^}  $file" "$work/cpack.log" || fail "the package step did not print the SHA-256 of $file"
done
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"

# The user's guide page and every picture it shows, beside the program.
mkdir "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
root=$(dirname "$(find "$work/unzipped" -name wallpaper-switcher.exe | head -n1)")
page=$root/README.zh-CN.html
if [ ! -f "$page" ]; then
    fail "the ZIP has no README.zh-CN.html beside the program"
else
    grep -qF '<meta charset="utf-8">' "$page" || fail "the guide page does not say it is UTF-8"
    grep -qF '<h2>' "$page" || fail "the guide page holds no headings: not made from the Markdown"
    grep -qF '](' "$page" && fail "the guide page still holds Markdown links"
    pictures=$(grep -o '<img src="[^"]*"' "$page" | sed 's/^<img src="//; s/"$//')
    [ -n "$pictures" ] || fail "the guide page shows no pictures"
    for picture in $pictures; do
        [ -s "$root/$picture" ] || fail "the guide page shows $picture, which the ZIP lacks"
    done
    echo "ok: the ZIP carries the guide page and its pictures:" $pictures
fi

version=$(sed -n 's/^PackageVersion: //p' "$out"/manifests/winget/*/*.installer.yaml)
manifests=$work/manifests
check() { # check <winget dir> <scoop file>
    "$python" "$checker" --version "$version" --winget "$1" --scoop "$2" \
        --installer "$installer" --zip "$zip"
}
check "$out/manifests/winget/$version" "$out/manifests/scoop/wallpaper-switcher.json" ||
    fail "the manifests as written do not pass"
grep -qF "InstallerSha256: $(sha256sum "$installer" | cut -d' ' -f1 | tr a-f A-F)" \
    "$out/manifests/winget/$version/Vemrak.WallpaperSwitcher.installer.yaml" ||
    fail "the winget manifest does not carry the installer's SHA-256"

zip_sum=$(sha256sum "$zip" | cut -d' ' -f1)
installer_sum=$(sha256sum "$installer" | cut -d' ' -f1)
# file | sed expression | what the check must say
spoilt=(
    "installer.yaml|/InstallerSha256:/d|required field InstallerSha256"
    "installer.yaml|s/InstallerSha256: .*/InstallerSha256: ${zip_sum}/|is not the installer's"
    "installer.yaml|s/Scope: user/Scope: machine/|Scope must be user"
    "installer.yaml|/^  Silent: /d|InstallerSwitches.Silent must hold /S"
    "installer.yaml|s/^InstallerType: .*//|InstallerType missing"
    "installer.yaml|s/InstallerUrl: https:/InstallerUrl: http:/|is not an https URL"
    "locale.en-US.yaml|/^License:/d|required field License"
    "locale.en-US.yaml|s/^Publisher: .*/Publisher: V/|Publisher must have 2 to 256"
    "locale.zh-CN.yaml|s/^PackageVersion: .*/PackageVersion: 9.9.9/|is not $version"
    "WallpaperSwitcher.yaml|s/^DefaultLocale: .*/DefaultLocale: fr-FR/|has no defaultLocale manifest"
    "WallpaperSwitcher.yaml|s/^PackageIdentifier: .*/PackageIdentifier: WallpaperSwitcher/|not of the form"
    "WallpaperSwitcher.yaml|s/^ManifestType: .*/ManifestType: [version/|does not parse"
    "scoop|/\"license\"/d|required field license"
    "scoop|s/\"hash\": \".*\"/\"hash\": \"${installer_sum}\"/|is not the ZIP's"
    "scoop|s/\"version\": \".*\"/\"version\": \"0.1\"/|is not $version"
    "scoop|s/\"wallpaper-switcher.exe\",/\"switcher.exe\",/|not in the ZIP"
    "scoop|s/\"extract_dir\": \".*\"/\"extract_dir\": \"elsewhere\"/|is not a folder of the ZIP"
    "scoop|s/^{$/{{/|does not parse"
)
for case in "${spoilt[@]}"; do
    IFS='|' read -r target expression message <<<"$case"
    rm -rf "$manifests"
    cp -r "$out/manifests" "$manifests"
    if [ "$target" = scoop ]; then
        file=$manifests/scoop/wallpaper-switcher.json
    else
        file=$(find "$manifests/winget/$version" -name "*$target")
    fi
    sed -i "$expression" "$file"
    if cmp -s "$file" "${file/$manifests/$out/manifests}"; then
        fail "case '$expression' on $target changed nothing"
        continue
    fi
    if said=$(check "$manifests/winget/$version" "$manifests/scoop/wallpaper-switcher.json" 2>&1); then
        fail "the check passed with $target spoilt by '$expression'"
    elif ! grep -qF -- "$message" <<<"$said"; then
        fail "with $target spoilt by '$expression' the check said: $said"
    else
        echo "ok: $target spoilt by '$expression' is refused"
    fi
done

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "Package step and manifest checks passed."
