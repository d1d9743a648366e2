#!/usr/bin/env python3
"""Draws examples/sample.pbm, the picture behind examples/sample.jbg.

Regenerate both with:
    python3 examples/draw_sample.py > examples/sample.pbm
    build/release/tests/make_fixture -s 32 -d 2 examples/sample.pbm examples/sample.jbg
"""
import math
import sys

WIDTH, HEIGHT = 400, 240

# A 5x7 font for the few letters the caption needs.
FONT = {
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
}


def ink(x, y):
    # A frame two pixels thick.
    if x < 2 or y < 2 or x >= WIDTH - 2 or y >= HEIGHT - 2:
        return True
    # The caption, each font pixel drawn as a 6x6 block.
    left, top, scale = 60, 24, 6
    column, row = (x - left) // scale, (y - top) // scale
    if 0 <= row < 7 and column >= 0:
        letter, offset = divmod(column, 6)
        if letter < len("UNJBIG") and offset < 5:
            if FONT["UNJBIG"[letter]][row][offset] == "1":
                return True
    # A ring and a filled disc.
    if abs(math.hypot(x - 110, y - 160) - 45) < 3:
        return True
    if math.hypot(x - 230, y - 160) < 35:
        return True
    # Hatching in a box.
    if 300 <= x < 370 and 120 <= y < 200 and (x + y) % 8 < 2:
        return True
    return False


def main():
    out = sys.stdout.buffer
    out.write(b"P4\n%d %d\n" % (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        row = bytearray((WIDTH + 7) // 8)
        for x in range(WIDTH):
            if ink(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        out.write(bytes(row))


if __name__ == "__main__":
    main()
