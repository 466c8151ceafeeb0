#!/usr/bin/env bash
# Builds the .deb (preset linux-release, cpack), checks what it carries, then
# installs it with apt into a clean Debian 12 root made by debootstrap and
# starts the program there from its desktop entry, on a virtual screen:
#
#   scripts/check-deb.sh [--keep-root]
#
# The clean root is made once and kept as a tarball in build/deb-check/
# (debootstrap needs the network; later runs unpack it again). --keep-root
# leaves the installed root in build/deb-check/root for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build/deb-check
keep=no
[ "${1:-}" = --keep-root ] && keep=yes
mkdir -p "$out"
log=$out/check.log
: >"$log"
say() { echo "check-deb.sh: $*"; }
fail() {
    echo "check-deb.sh: FAILED: $*" >&2
    exit 1
}
started=$SECONDS

root=$out/root
xvfb_pid=
as_root=""
# The processes whose root directory is the clean root: only this script
# starts any there.
stop_root_processes() {
    local p
    for p in /proc/[0-9]*; do
        [ "$($as_root readlink "$p/root" 2>/dev/null)" = "$root" ] && $as_root kill "${p#/proc/}" 2>/dev/null
    done
    sleep 0.5
}
# Removes the root, never through a mount into the host's /dev or /tmp.
remove_root() {
    local mounted
    for mounted in "$root/tmp/.X11-unix" "$root/dev" "$root/proc"; do
        mountpoint -q "$mounted" 2>/dev/null && $as_root umount -l "$mounted"
    done
    if grep -q " $root/" /proc/mounts; then
        echo "check-deb.sh: something is still mounted under $root; it is left as it is" >&2
        return 1
    fi
    $as_root rm -rf --one-file-system "$root"
}
cleanup() {
    set +e
    [ -d "$root" ] && stop_root_processes
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    if [ "$keep" = yes ]; then
        for mounted in "$root/tmp/.X11-unix" "$root/dev" "$root/proc"; do
            mountpoint -q "$mounted" 2>/dev/null && $as_root umount -l "$mounted"
        done
    else
        remove_root
    fi
}
trap cleanup EXIT

# ---- the package ----
say "building the .deb (preset linux-release)"
cmake --preset linux-release >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
cmake --build --preset linux-release -j "$(nproc)" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
(cd build/linux-release && cpack -G DEB >>"$log" 2>&1) || { tail -n 30 "$log" >&2; exit 1; }
deb=$(ls -t build/linux-release/wallpaper-switcher_*_amd64.deb | head -n1)
say "built $deb ($(du -k "$deb" | cut -f1) KB)"

app=com.vemrak.WallpaperSwitcher
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/wallpaper-switcher ./usr/bin/wallpaper-switcher-autostart \
    "./usr/share/applications/$app.desktop" "./usr/share/metainfo/$app.metainfo.xml" \
    "./usr/share/icons/hicolor/scalable/apps/$app.svg" \
    "./usr/share/icons/hicolor/128x128/apps/$app.png" \
    ./usr/share/wallpaper-switcher/autostart.desktop; do
    grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libgtk-3-0 libcurl4 libx11-6 libxcb1 libgdk-pixbuf-2.0-0 libglib2.0-0 libssl3 ca-certificates; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
say "Depends: $depends"
unpacked=$out/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/$app.desktop" \
    "$unpacked/usr/share/wallpaper-switcher/autostart.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic --explain "$unpacked/usr/share/metainfo/$app.metainfo.xml" >>"$log" 2>&1 ||
    { grep -E "^[EWIP]:" "$log" >&2; fail "appstreamcli validate"; }
# --pedantic passes with remarks; none is wanted but one: the id has capitals,
# as GTK's application id and the desktop entry's name have, which must match.
# The developer is named in AppStream 1.0's form (<developer id><name>), which
# replaced <developer_name>; validators before 1.0 (Debian 12 has 0.16) do not
# know the tag yet and say so, and that remark is allowed from them only.
appstream_version=$(appstreamcli --version | sed -n 's/^AppStream version: //p')
allowed="cid-contains-uppercase-letter"
dpkg --compare-versions "$appstream_version" lt 1.0 && allowed="$allowed|unknown-tag developer"
if appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/$app.metainfo.xml" |
    grep -E "^[EWIP]:" | grep -vE "$allowed"; then
    fail "appstreamcli validate --pedantic has remarks"
fi
say "AppStream metadata checked with appstreamcli $appstream_version"
for key in TryExec=wallpaper-switcher StartupWMClass=Com.vemrak.WallpaperSwitcher; do
    grep -qx "$key" "$unpacked/usr/share/applications/$app.desktop" || fail "the desktop entry lacks $key"
done
grep -qx TryExec=wallpaper-switcher "$unpacked/usr/share/wallpaper-switcher/autostart.desktop" ||
    fail "the autostart entry lacks TryExec (it would outlive the package)"
say "desktop entries and AppStream metadata valid"

# ---- a clean Debian 12 ----
# debootstrap, chroot and mount need root.
as_root=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "the clean root needs root (debootstrap, chroot, mount): run it as root"
    as_root=sudo
fi
tarball=$out/bookworm-minbase.tar
if [ ! -s "$tarball" ]; then
    say "making a clean Debian 12 root with debootstrap (once; kept in ${tarball#"$repo"/})"
    [ ! -d "$root" ] || stop_root_processes
    remove_root || fail "cannot clear $root"
    t=$SECONDS
    $as_root debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >>"$log" 2>&1 ||
        { tail -n 20 "$log" >&2; fail "debootstrap"; }
    $as_root tar -C "$root" -cf "$tarball" .
    say "debootstrap took $((SECONDS - t)) s"
else
    [ ! -d "$root" ] || stop_root_processes
    remove_root || fail "cannot clear $root"
    $as_root mkdir -p "$root"
    $as_root tar -C "$root" -xf "$tarball"
fi
$as_root cp "$deb" "$root/tmp/package.deb"
$as_root cp /etc/resolv.conf "$root/etc/resolv.conf"
$as_root mount -t proc proc "$root/proc"
$as_root mount --bind /dev "$root/dev"
say "installing the .deb with apt in the clean root"
t=$SECONDS
$as_root chroot "$root" apt-get update -qq >>"$log" 2>&1 || fail "apt-get update in the root"
$as_root env DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq /tmp/package.deb >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; fail "apt-get install of the .deb"; }
say "installed with its dependencies in $((SECONDS - t)) s"
missing=$($as_root chroot "$root" ldd /usr/bin/wallpaper-switcher | grep "not found" || true)
[ -z "$missing" ] || fail "libraries missing in the clean root: $missing"
for file in /usr/bin/wallpaper-switcher "/usr/share/applications/$app.desktop" \
    "/usr/share/metainfo/$app.metainfo.xml" "/usr/share/icons/hicolor/scalable/apps/$app.svg"; do
    [ -e "$root$file" ] || fail "not installed: $file"
done

entry=$root/usr/share/applications/$app.desktop
grep -qx 'Name=Wallpaper Switcher' "$entry" && grep -qx 'Name\[zh_CN\]=壁纸切换' "$entry" ||
    fail "the desktop entry lacks its English or Chinese name"
# The autostart entry the desktop entry's action offers.
$as_root chroot "$root" env HOME=/root wallpaper-switcher-autostart on >>"$log" 2>&1 ||
    fail "wallpaper-switcher-autostart on"
autostart=$root/root/.config/autostart/$app.desktop
$as_root test -f "$autostart" || fail "no autostart entry after wallpaper-switcher-autostart on"
$as_root chroot "$root" env HOME=/root wallpaper-switcher-autostart off >>"$log" 2>&1 ||
    fail "wallpaper-switcher-autostart off"
$as_root test ! -e "$autostart" || fail "the autostart entry stays after wallpaper-switcher-autostart off"
say "installed: program, desktop entry (壁纸切换 / Wallpaper Switcher), metadata, icon; autostart on and off"

# ---- started from its desktop entry ----
# shellcheck source=scripts/wine-prefix.sh
. "$repo/scripts/wine-prefix.sh"
start_xvfb 1600x900 "$log" || fail "Xvfb"
$as_root mkdir -p "$root/tmp/.X11-unix"
$as_root mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$app.desktop" | head -n1)
[ "$exec_line" = wallpaper-switcher ] || fail "the desktop entry runs '$exec_line'"
say "starting the program as its desktop entry says (gio launch), on DISPLAY=$DISPLAY"
$as_root chroot "$root" env -i DISPLAY="$DISPLAY" HOME=/root LANG=C.UTF-8 PATH=/usr/bin:/bin \
    NO_AT_BRIDGE=1 gio launch "/usr/share/applications/$app.desktop" >>"$log" 2>&1 ||
    fail "gio launch"
# Within a minute: the test run builds beside it, and GTK's first start in
# the root reads its caches cold.
for _ in $(seq 600); do
    xdotool search --onlyvisible --name '^壁纸切' >/dev/null 2>&1 && break
    sleep 0.1
done
window=$(xdotool search --onlyvisible --name '^壁纸切' | head -n1) || true
[ -n "$window" ] || { tail -n 20 "$log" >&2; fail "no window from the installed program"; }
[ -d "$root/root/Pictures/壁纸" ] || fail "the installed program made no picture folder"
say "the installed program shows its window and made /root/Pictures/壁纸"
# Everything that runs inside the root was started here: it ends now.
stop_root_processes

# ---- removed, then purged ----
# What the package installed goes with "apt remove", and with "apt purge",
# after which dpkg keeps nothing of it. What the user's own start made stays, as the README says:
# the pictures, settings and cache in the home folder, and an autostart
# entry, which desktops skip once its TryExec program is gone.
package=$(dpkg-deb -f "$deb" Package)
$as_root chroot "$root" env HOME=/root wallpaper-switcher-autostart on >>"$log" 2>&1 ||
    fail "wallpaper-switcher-autostart on"
$as_root env DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get remove -y -qq "$package" >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; fail "apt-get remove"; }
for file in /usr/bin/wallpaper-switcher /usr/bin/wallpaper-switcher-autostart \
    "/usr/share/applications/$app.desktop" "/usr/share/metainfo/$app.metainfo.xml" \
    "/usr/share/icons/hicolor/scalable/apps/$app.svg" "/usr/share/icons/hicolor/128x128/apps/$app.png" \
    /usr/share/wallpaper-switcher; do
    $as_root test ! -e "$root$file" || fail "left after apt-get remove: $file"
done
# Installed again and purged at once, as a user may do instead.
$as_root env DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq /tmp/package.deb >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; fail "apt-get install of the .deb, again"; }
$as_root env DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get purge -y -qq "$package" >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; fail "apt-get purge"; }
for file in /usr/bin/wallpaper-switcher "/usr/share/applications/$app.desktop" /usr/share/wallpaper-switcher; do
    $as_root test ! -e "$root$file" || fail "left after apt-get purge: $file"
done
known=$($as_root chroot "$root" dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
[ -z "$known" ] || [ "$known" = not-installed ] || fail "dpkg still has the purged package: $known"
if $as_root ls "$root/var/lib/dpkg/info" | grep -q "^$package[.:]"; then
    fail "dpkg keeps files of the purged package"
fi
for kept in /root/Pictures/壁纸 "/root/.config/autostart/$app.desktop"; do
    $as_root test -e "$root$kept" || fail "the user's $kept went with the package"
done
if $as_root chroot "$root" sh -c 'command -v wallpaper-switcher' >/dev/null; then
    fail "wallpaper-switcher is still found after purge: the autostart entry would start it"
fi
stays=$($as_root find "$root/root" -path "$root/root/.cache/fontconfig" -prune -o \
    \( -path "*wallpaper-switcher*" -o -path "*壁纸*" -o -name "$app.desktop" \) -print |
    sed "s|^$root||" | sort | tr '\n' ' ')
say "removed and purged: nothing of the package is left; the user's own stays: $stays"
say "all checks passed in $((SECONDS - started)) s"
