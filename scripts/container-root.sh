#!/usr/bin/env bash
# Makes the clean Debian 12 root that tests/service/system_boot.sh boots as a
# container (systemd-nspawn), when it is missing: debootstrap's minimal
# system with systemd, nginx and the service's modules, from Debian's
# registry. About 400 MB and a few minutes, once. Needs root.
#
#   scripts/container-root.sh [DIR]     (default /var/lib/wallpaper-test/bookworm)
set -euo pipefail
dir=${1:-/var/lib/wallpaper-test/bookworm}
if [ -x "$dir/lib/systemd/systemd" ] && [ -x "$dir/usr/sbin/nginx" ]; then
    echo "container-root.sh: $dir is there already"
    exit 0
fi
[ "$(id -u)" = 0 ] || { echo "container-root.sh: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "container-root.sh: debootstrap is missing" >&2; exit 1; }
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
rm -rf "$dir.new"
mkdir -p "$(dirname "$dir")"
debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,nginx,libnginx-mod-http-lua,lua-filesystem,libnginx-mod-http-image-filter,curl,imagemagick \
    bookworm "$dir.new" "${mirror:-http://deb.debian.org/debian}"
rm -rf "$dir"
mv "$dir.new" "$dir"
echo "container-root.sh: made $dir"
