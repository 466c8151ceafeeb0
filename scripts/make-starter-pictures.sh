#!/usr/bin/env bash
# Makes a starter set of pictures for the picture service, once, in DIR: one
# folder per category (yingshi/, suiji/, nvsheng/, fengjing/, erciyuan/), each
# picture with its category's name written across it. Landscapes (风景) and
# random photos (随机) come from Debian's mate-backgrounds, which it installs
# when it can (offline, or without the package, those are made here too); the
# rest are made with ImageMagick.
#
#   scripts/make-starter-pictures.sh DIR
#
# A set already made (DIR/.made) is kept as it is; remove DIR to make it again.
set -euo pipefail
[ $# -eq 1 ] || {
    echo "usage: scripts/make-starter-pictures.sh DIR" >&2
    exit 2
}
dir=$1
[ -f "$dir/.made" ] && exit 0
say() { echo "make-starter-pictures: $*"; }

font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
categories=(yingshi suiji nvsheng fengjing erciyuan)
declare -A label=([yingshi]=影视 [suiji]=随机 [nvsheng]=女神 [fengjing]=风景 [erciyuan]=二次元)
backgrounds=/usr/share/backgrounds/mate
work=$(mktemp -d /tmp/wallpaper-starter.XXXXXX)
trap 'rm -rf "$work"' EXIT

# mark <source> <out> <category> <width> <height>: the picture filled into
# width x height, with the category's name written across its lower part
# (within the top 900 rows: Wine's 1600x900 desktop shows a larger picture
# from its top left corner).
mark() {
    convert "$1[0]" -resize "$4x$5^" -gravity center -extent "$4x$5" \
        -gravity south -font "$font" -pointsize 72 -fill white -stroke black -strokewidth 3 \
        -annotate "+0+$(($5 > 900 ? $5 - 900 + 80 : 80))" "${label[$3]}  $3" -quality 90 "$2"
}

if [ ! -d "$backgrounds/nature" ]; then
    say "installing mate-backgrounds (free photos for the starter pictures)"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # Offline the package manager may wait long on the network: 5 minutes at most.
    if ! DEBIAN_FRONTEND=noninteractive timeout 300 $sudo apt-get install -y -q \
        --no-install-recommends mate-backgrounds; then
        say "mate-backgrounds not available; making all pictures here"
    fi
fi

say "making the starter pictures in $dir (once)"
rm -rf "$dir"
mkdir -p "${categories[@]/#/$dir/}"
if [ -d "$backgrounds/nature" ]; then
    for photo in Aqua Dune GreenMeadow Storm Wood YellowFlower; do
        if [ -f "$backgrounds/nature/$photo.jpg" ]; then
            mark "$backgrounds/nature/$photo.jpg" "$dir/fengjing/$photo.jpg" fengjing 1600 900
        fi
    done
    for photo in nature/Blinds nature/RainDrops nature/TwoWings nature/Garden abstract/Elephants; do
        if [ -f "$backgrounds/$photo.jpg" ]; then
            mark "$backgrounds/$photo.jpg" "$dir/suiji/${photo#*/}.jpg" suiji 1920 1080
        fi
    done
fi
stills=(navy-gold darkred-black teal-purple)
portraits=(plum salmon orchid)
for n in 1 2 3; do
    # 影视: a film still, letterboxed.
    convert -size 1600x900 "gradient:${stills[$((n - 1))]}" -fill black \
        -draw "rectangle 0,0 1600,110" -draw "rectangle 0,790 1600,900" "$work/still.png"
    mark "$work/still.png" "$dir/yingshi/still-$n.jpg" yingshi 1600 900
    # 女神: a soft portrait backdrop.
    convert -size 1600x900 "radial-gradient:pink-${portraits[$((n - 1))]}" "$work/portrait.png"
    mark "$work/portrait.png" "$dir/nvsheng/portrait-$n.jpg" nvsheng 1600 900
    # 二次元: bright colour fields.
    convert -size 400x225 -seed "$n" plasma:fractal -blur 0x2 "$work/anime.png"
    mark "$work/anime.png" "$dir/erciyuan/art-$n.png" erciyuan 1600 900
    [ "$(find "$dir/fengjing" -type f | wc -l)" -ge 3 ] || {
        convert -size 1600x900 gradient:skyblue-darkgreen "$work/land.png"
        mark "$work/land.png" "$dir/fengjing/land-$n.jpg" fengjing 1600 900
    }
    [ "$(find "$dir/suiji" -type f | wc -l)" -ge 3 ] || {
        convert -size 1920x1080 -seed "$((n + 10))" plasma:tan-grey "$work/photo.png"
        mark "$work/photo.png" "$dir/suiji/photo-$n.jpg" suiji 1920 1080
    }
done
touch "$dir/.made"
