#!/usr/bin/env bash
# Installs what building, testing and running need on Debian 12, when missing.
#
#   scripts/install-deps.sh         everything the tests need
#   scripts/install-deps.sh --run   only what scripts/run.sh needs
set -euo pipefail
mode=${1:-}

# What running the program (scripts/run.sh) needs: the cross compiler and the
# headers its build takes, the picture service, Wine on a virtual screen, the
# starter pictures, the window's fonts and the locale.
packages=(
    cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    # The program's icon, drawn from its SVG
    librsvg2-bin icoutils
    # Answers of the public picture sources (header-only); the build's test
    # folder, which holds the helper that trusts the local service's CA
    nlohmann-json3-dev googletest
    nginx libnginx-mod-http-lua lua-filesystem libnginx-mod-http-image-filter openssl
    wine wine64 xvfb x11-utils xdotool imagemagick fonts-wqy-microhei locales curl
)
if [ "$mode" != --run ]; then
    # What the tests add: the native builds and their sanitizers, the loopback
    # servers, the load generators.
    packages+=(g++ pkg-config clang libclang-rt-14-dev clang-format
        libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libgtest-dev
        wrk apache2-utils zip unzip)
    # The picture service's system deployment, tested in namespaces of its own
    packages+=(logrotate iproute2)
    # Origins on copies of one picture folder (rsync -a beside cp -a); the
    # deployment under real systemd, in a container (scripts/container-root.sh)
    packages+=(rsync systemd-container debootstrap)
    # The order of the file steps' system calls, seen by a test; the soak plot
    # in docs/ (scripts/bench.sh)
    packages+=(strace gnuplot-nox)
    # The Linux program (GTK 3, Xlib, gdk-pixbuf) and the desktops its tests
    # set the wallpaper of: X (Xvfb), dconf on a session bus with GNOME's,
    # Cinnamon's and MATE's keys, xfconfd, headless sway with swaybg and grim;
    # its .deb's checks (AppStream, desktop entries, a clean root).
    packages+=(libgtk-3-dev libgdk-pixbuf-2.0-dev libx11-dev libxcb1-dev libxcb-randr0-dev libxtst-dev
        dbus-daemon dbus-bin libglib2.0-bin dconf-service dconf-gsettings-backend
        gsettings-desktop-schemas cinnamon-desktop-data mate-desktop-common
        xfconf libxfconf-0-3 sway swaybg grim
        appstream desktop-file-utils dpkg-dev fakeroot debootstrap)
    # Reading a field's text back through the clipboard (the program tests).
    packages+=(xclip)
    # The script the Plasma shell is sent, run by a JavaScript engine.
    packages+=(nodejs)
    # The icon, the installer and the check of the package manifests.
    packages+=(nsis icoutils librsvg2-bin python3 python3-yaml)
    # A window manager with a frame and a compositor: a Linux program test and
    # the Linux screenshot (scripts/run-linux.sh).
    packages+=(xfwm4)
    # The user's guide page, made from README.zh-CN.md.
    packages+=(cmark-gfm)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_locale=no
locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$' || need_locale=yes
# The clean Debian root the deployment test boots as a container.
container_root=/var/lib/wallpaper-test/bookworm
need_root=no
[ "$mode" = --run ] || [ -x "$container_root/usr/sbin/nginx" ] || need_root=yes
[ ${#missing[@]} -gt 0 ] || [ $need_locale = yes ] || [ $need_root = yes ] || exit 0

# Installing needs root: as root it runs as it is, otherwise through sudo.
without_root() {
    echo "install-deps.sh: installing needs root, and $1." >&2
    [ ${#missing[@]} -eq 0 ] || echo "  Missing packages: ${missing[*]}" >&2
    [ $need_locale = no ] || echo "  Missing locale: zh_CN.UTF-8" >&2
    [ $need_root = no ] || echo "  Missing: the container root $container_root" >&2
    echo "  Run this once as root:  su -c '$(cd "$(dirname "$0")" && pwd)/install-deps.sh${mode:+ $mode}'" >&2
    echo "  (or, as root, install sudo and add yourself to the group sudo);" \
        "then run your command again." >&2
    exit 1
}
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || without_root "sudo is not installed"
    echo "install-deps.sh: installing needs root; asking sudo (it may ask for your password)"
    sudo -v || without_root "sudo refused"
    sudo=sudo
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps.sh: installing ${#missing[@]} packages with apt-get: ${missing[*]}"
    # apt-get's own lines show what it fetches and sets up; the first install
    # takes several minutes.
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Wine names files in Chinese (D:\壁纸) only when this locale exists.
if [ $need_locale = yes ]; then
    echo "install-deps.sh: making the locale zh_CN.UTF-8"
    $sudo sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
fi
if [ $need_root = yes ]; then
    echo "install-deps.sh: making the container root $container_root (a few minutes, once)"
    $sudo "$(cd "$(dirname "$0")" && pwd)/container-root.sh" "$container_root"
fi
