#!/usr/bin/env python3
"""Says whether an X window shows a given icon: the window's _NET_WM_ICON (as
`xprop -notype 32c _NET_WM_ICON` prints it) holds an image of the PNG's size
whose pixels are the PNG's.

    same_icon.py <xprop output> <png>

Exits 0 when they match; 1, with the reason, when not.
"""
import re
import struct
import subprocess
import sys


def window_icons(text):
    numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[-1])]
    icons = {}
    i = 0
    while i + 2 <= len(numbers):
        width, height = numbers[i], numbers[i + 1]
        icons[(width, height)] = numbers[i + 2:i + 2 + width * height]
        i += 2 + width * height
    return icons


def png_pixels(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                          capture_output=True, text=True).stdout.split()
    raw = subprocess.run(["convert", path, "-depth", "8", "RGBA:-"], check=True,
                         capture_output=True).stdout
    # _NET_WM_ICON holds 0xAARRGGBB per pixel.
    pixels = [(a << 24) | (r << 16) | (g << 8) | b for r, g, b, a in struct.iter_unpack("4B", raw)]
    return (int(size[0]), int(size[1])), pixels


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        icons = window_icons(f.read())
    size, pixels = png_pixels(sys.argv[2])
    if size not in icons:
        print(f"the window has no {size[0]}x{size[1]} icon; it has {sorted(icons)}")
        return 1
    different = sum(1 for p, q in zip(icons[size], pixels) if p != q)
    if len(icons[size]) != len(pixels) or different:
        print(f"{different} of {len(pixels)} pixels differ from {sys.argv[2]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
