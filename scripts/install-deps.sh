#!/usr/bin/env bash
# Installs what building, testing and running need on Debian 12, when missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format
    libcurl4-openssl-dev libcpp-httplib-dev libssl-dev googletest libgtest-dev
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    # The picture service (scripts/serve-pictures.sh) and its load generators
    nginx libnginx-mod-http-lua lua-filesystem libnginx-mod-http-image-filter wrk apache2-utils
    wine wine64 xvfb x11-utils xdotool imagemagick fonts-wqy-microhei locales
    curl zip
    # The soak plot in docs/ (scripts/bench.sh)
    gnuplot-nox
)
# The icon, the installer and the check of the package manifests.
packages+=(nsis icoutils librsvg2-bin python3 python3-yaml)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine names files in Chinese (D:\壁纸) only when this locale exists.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    $sudo sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
fi
