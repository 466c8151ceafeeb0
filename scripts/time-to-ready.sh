#!/usr/bin/env bash
# Measures how long the README's run command takes on a fresh machine: in a
# clean Debian 12 root (debootstrap, minbase), with the committed tree copied
# in, `scripts/run.sh` runs from nothing (its apt-get install, the build, the
# Wine prefix, the picture service) until the program's window is up. Prints
# the seconds to ready, apt included, and the packages it installed.
#
#   scripts/time-to-ready.sh
#
# Needs root and the package registry. Takes everything down again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build/time-to-ready
root=$out/root
log=$out/run.log
say() { echo "time-to-ready.sh: $*"; }
fail() {
    echo "time-to-ready.sh: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "the clean root needs root (debootstrap, chroot, mount)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/install-deps.sh installs it)"

stop_root_processes() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
    done
    sleep 0.5
}
remove_root() {
    [ -d "$root" ] || return 0
    stop_root_processes
    local mounted
    for mounted in "$root/dev/pts" "$root/dev" "$root/proc"; do
        mountpoint -q "$mounted" 2>/dev/null && umount -l "$mounted"
    done
    if grep -q " $root/" /proc/mounts; then
        echo "time-to-ready.sh: something is still mounted under $root; it is left as it is" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}
trap remove_root EXIT

remove_root
mkdir -p "$out"
say "making a clean Debian 12 root (not counted)"
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$out/debootstrap.log" 2>&1 ||
    { tail -n 20 "$out/debootstrap.log" >&2; fail "debootstrap"; }
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# The committed tree, as a clone would have it.
mkdir -p "$root/src"
git archive HEAD | tar -x -C "$root/src"

say "running scripts/run.sh in it"
started=$SECONDS
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    bash -c 'cd /src && exec scripts/run.sh' >"$log" 2>&1 &
runner=$!
ready=""
while kill -0 "$runner" 2>/dev/null; do
    if grep -q "the program runs (ready after" "$log"; then
        ready=$((SECONDS - started))
        break
    fi
    [ $((SECONDS - started)) -lt 3600 ] || break
    sleep 1
done
[ -n "$ready" ] || { tail -n 40 "$log" >&2; fail "the program did not come up"; }
installed=$(grep -o "installing [0-9]* packages" "$log" | head -n1 || true)
say "ready after $ready s, apt included (${installed:-no install line found})"
grep -o "ready after [0-9]* s" "$log" | head -n1 | sed 's/^/time-to-ready.sh: run.sh says: /'
uptime | sed 's/^/time-to-ready.sh: load: /'
