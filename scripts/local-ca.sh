#!/usr/bin/env bash
# Makes, once, a CA of its own and a certificate for the name `localhost`
# signed by it (ECDSA P-256), for serving host C on this machine:
#
#   scripts/local-ca.sh DIR
#
# DIR gets ca.pem and ca.der (what a client, or a Wine prefix, must trust),
# localhost.pem and localhost.key (for serve-pictures.sh --cert/--key). Files
# already there are kept, so a client that trusts the CA goes on trusting it.
# The CA's key never leaves DIR.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/local-ca.sh DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -s localhost.pem ] && [ -s ca.der ] && exit 0

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=Wallpaper switcher local CA" -keyout ca.key -out ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>"$work/log" || { cat "$work/log" >&2; exit 1; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout localhost.key -out "$work/localhost.csr" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
cat >"$work/ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
EXT
openssl x509 -req -in "$work/localhost.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 825 -extfile "$work/ext" -out localhost.pem 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
openssl x509 -in ca.pem -outform DER -out ca.der
# nginx's master reads the key; its workers (maybe another user) read nothing here.
chmod 644 ca.pem ca.der localhost.pem
echo "local-ca.sh: made a CA and a localhost certificate in $PWD"
