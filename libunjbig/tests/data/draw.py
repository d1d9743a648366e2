#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the pictures behind the library's test images (make_data.sh).

    draw.py page|fax|gray MAXVAL > picture.pbm or .pgm
"""
import math
import sys


HALFTONE = [c == "1" for c in "110100111010"]


def page_ink(x, y, width, height):
    """A small page: frame, lines of word-like blocks, a ring, a halftone."""
    if x < 2 or y < 2 or x >= width - 2 or y >= height - 2:
        return True
    line, in_line = divmod(y - 8, 10)
    if 0 <= line < 4 and in_line < 6 and 8 <= x < width // 2:
        word = (x - 8) // 9 + line
        return (x - 8) % 9 < 6 + word % 3 and (x * 7 + y * 3 + word) % 5 != 0
    if abs(math.hypot(x - 3 * width // 4, y - height // 3) - 14) < 2:
        return True
    if y >= height // 2 + 4 and 8 <= x < width - 8 and y < height - 8:
        # A halftone: one run of 12 pixels repeated along each row, shifted
        # from row to row, for which the encoder moves its AT pixel.
        return HALFTONE[(x + y * y * 7 % 12) % 12]
    return False


def fax_ink(x, y, width, height):
    """Lines of text-like runs with white bands between them, as a fax page."""
    band, in_band = divmod(y, 12)
    if in_band >= 7 or x < 10 or x >= width - 10:
        return False
    return ((x // 4) * 13 + band * 7 + in_band // 3) % 9 < 4


def gray_value(x, y, maxval):
    """Rings about one corner, a ramp across, and a square of noise."""
    if 20 <= x < 28 and 8 <= y < 16:
        return (x * 2654435761 + y * 40503) % (maxval + 1)
    ring = int(math.hypot(x, y)) % 8 * (maxval + 1) // 8
    ramp = x * (maxval + 1) // 48
    return (ring + ramp) // 2


def main():
    kind = sys.argv[1]
    out = sys.stdout.buffer
    if kind in ("page", "fax"):
        width, height, ink = (160, 96, page_ink) if kind == "page" else (216, 80, fax_ink)
        out.write(b"P4\n%d %d\n" % (width, height))
        for y in range(height):
            row = bytearray((width + 7) // 8)
            for x in range(width):
                if ink(x, y, width, height):
                    row[x // 8] |= 0x80 >> (x % 8)
            out.write(bytes(row))
    else:
        maxval = int(sys.argv[2])
        width, height = 48, 32
        out.write(b"P5\n%d %d\n%d\n" % (width, height, maxval))
        for y in range(height):
            for x in range(width):
                value = gray_value(x, y, maxval)
                out.write(value.to_bytes(2 if maxval > 255 else 1, "big"))


if __name__ == "__main__":
    main()
