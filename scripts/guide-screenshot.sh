#!/usr/bin/env bash
# Writes docs/guide.png: the top of the user's guide page (README.zh-CN.html,
# made by the build from README.zh-CN.md) as a browser shows it, 960 pixels
# wide. Renders with wkhtmltoimage (Debian package wkhtmltopdf), which it
# installs when missing; no display needed.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v wkhtmltoimage >/dev/null; then
    echo "installing wkhtmltopdf (for wkhtmltoimage)"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wkhtmltopdf
fi

echo "making the guide page (preset windows, target guide)"
cmake --preset windows >/dev/null
cmake --build --preset windows --target guide
page=build/windows/guide/README.zh-CN.html

work=$(mktemp -d /tmp/guide-shot.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Qt draws without a display this way; the page names the font that shows
# Chinese here (fonts-wqy-microhei) after the Windows ones.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work wkhtmltoimage --quiet --width 960 --height 1400 \
    --enable-local-file-access "$page" "$work/guide.png"
# 256 colours keep the text sharp at a tenth of the size.
convert "$work/guide.png" -strip PNG8:docs/guide.png
echo "docs/guide.png"
