#!/usr/bin/env bash
# Regenerates fuzz/seeds/ with our fixture encoder: small BIEs that use
# stripes, progressive layers and both layer orders, TP and DP on and off,
# AT moves and several planes, each behind the mode byte (modes.h) it is
# meant to be run with.
#   fuzz/make_seeds.sh path/to/make_fixture
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
encoder=${1:?usage: make_seeds.sh path/to/make_fixture}
seeds="$here/seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$seeds"
mkdir -p "$seeds"

# Deterministic pictures: lines, blocks, a dither and noise, so that both
# typical and untypical lines occur.
python3 - "$work" <<'PY'
import sys
out = sys.argv[1]
def bitmap(w, h, period):
    seed = 7
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            seed = (seed * 1664525 + 1013904223) & 0xffffffff
            black = (x % period == 0) or (y in (3, 4)) or (10 <= x < 18 and 12 <= y < 20) \
                or (y > h - 6 and (x + y) % 2 == 0) or (y > h // 2 and (seed >> 28) == 0)
            row.append(1 if black else 0)
        rows.append(row)
    return rows
def pbm(name, rows):
    w = len(rows[0])
    data = bytearray(b"P4\n%d %d\n" % (w, len(rows)))
    for row in rows:
        for b in range(0, w, 8):
            v = 0
            for k in range(8):
                if b + k < w and row[b + k]:
                    v |= 0x80 >> k
            data.append(v)
    open(f"{out}/{name}", "wb").write(data)
def pgm(name, w, h, maxval):
    data = bytearray(b"P5\n%d %d\n%d\n" % (w, h, maxval))
    for y in range(h):
        for x in range(w):
            v = ((x * 37 + y * 11) * maxval // (w * 37 + h * 11)) if (x + y) % 5 else maxval
            data += v.to_bytes(2 if maxval > 255 else 1, "big")
    open(f"{out}/{name}", "wb").write(data)
pbm("lines.pbm", bitmap(40, 30, 9))
pbm("columns.pbm", bitmap(64, 48, 5))
pbm("narrow.pbm", bitmap(13, 7, 4))
def shifted_pairs(w, h, period):
    # Each row the same pairs of dots at a random shift: the row above
    # predicts nothing, the pixel one period to the left everything.
    seed = 3
    rows = []
    for y in range(h):
        seed = (seed * 1664525 + 1013904223) & 0xffffffff
        shift = (seed >> 16) % period
        rows.append([1 if (x + shift) % period < 2 else 0 for x in range(w)])
    return rows
pbm("atmove.pbm", shifted_pairs(256, 64, 11))
def gray_columns(name, w, h, maxval):
    # Columns of period 11 with a little noise: the encoder moves the AT
    # pixel in every plane.
    seed = 2
    data = bytearray(b"P5\n%d %d\n%d\n" % (w, h, maxval))
    for i in range(w * h):
        seed = (seed * 1664525 + 1013904223) & 0xffffffff
        value = maxval if i % w % 11 < 5 else 0
        data.append(value ^ ((seed >> 8) & maxval) if (seed >> 24) < 12 else value)
    open(f"{out}/{name}", "wb").write(data)
gray_columns("gray-columns.pgm", 300, 48, 15)
pgm("gray2.pgm", 24, 16, 3)
pgm("gray8.pgm", 16, 12, 255)
pgm("gray12.pgm", 8, 8, 4095)
PY

seed() { # name, mode byte, picture, encoder options...
  local name=$1 mode=$2 picture=$3
  shift 3
  printf "\\$(printf '%03o' "$mode")" >"$seeds/$name"
  "$encoder" "$@" "$work/$picture" "$work/bie"
  cat "$work/bie" >>"$seeds/$name"
}

# Puts a marker segment (hex) into a seed's BIE after the header, or after
# the first stripe, and sets option bits in the header.
patch_seed() { # name, "header" or "stripe", segment, option bits
  python3 - "$seeds/$1" "$2" "$3" "$4" <<'PY'
import sys
path, where, segment, options = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4])
data = bytearray(open(path, "rb").read())
bie = data[1:]
at = 20 if where == "header" else bie.index(b"\xff\x02", 20) + 2
bie[19] |= options
open(path, "wb").write(data[:1] + bie[:at] + segment + bie[at:])
PY
}

seed plain 0 lines.pbm
seed narrow 0 narrow.pbm
seed stripes 0 lines.pbm -s 4
seed no-tp-dp 0 lines.pbm -O 0
seed tpdon-only 0 lines.pbm -O 16 -d 1
seed lrltwo 0 lines.pbm -O 64 -s 8
seed vlength 0 lines.pbm -O 56
seed at-moves 0 atmove.pbm -m 16 -s 16
seed at-moves-layers 8 atmove.pbm -m 16 -s 8 -d 1
seed layers 0 lines.pbm -d 2 -s 2
seed layers-hitolo-seq 0 lines.pbm -d 2 -s 2 -o 12
seed layers-lowest 7 columns.pbm -d 3 -s 2
seed layers-limited 8 columns.pbm -d 2 -s 4 -m 8
seed layers-width-limit 9 columns.pbm -d 3 -s 1 -o 0
seed layers-no-limit 13 lines.pbm -d 1 -O 28
seed report 1 lines.pbm -d 2
seed gray2 0 gray2.pgm -s 4
seed gray2-binary 6 gray2.pgm -b -d 1
seed gray2-plane1 3 gray2.pgm -d 1 -o 2
seed gray2-missing-plane 4 gray2.pgm
seed gray8 0 gray8.pgm -s 3
seed gray8-limited 11 gray8.pgm -d 2 -s 1
seed gray8-plane-limited 12 gray8.pgm -d 2 -o 3
seed gray12 0 gray12.pgm
seed gray12-plane8 5 gray12.pgm -O 8
seed gray12-some-planes 14 gray12.pgm -P 3 -d 1
seed gray8-limited-plain 15 gray8.pgm -d 1 -o 7
seed dppriv 0 narrow.pbm -O 30 -d 1
# Planes decoded apart: the orders that place them differently, a private
# DP table, a comment between the stripes of two planes.
seed gray2-seq 0 gray2.pgm -o 4 -s 4
seed gray2-seq-ileave 6 gray2.pgm -o 6 -s 4
seed gray2-seq-smid 3 gray2.pgm -o 5 -s 4
seed gray2-dppriv 0 gray2.pgm -O 30 -s 4
seed gray4-at-moves 0 gray-columns.pgm -m 16 -s 16
seed gray4-at-moves-plane 3 gray-columns.pgm -m 16 -s 16 -d 1
seed gray8-comment 0 gray8.pgm -s 3
patch_seed gray8-comment stripe ff0700000003ff02ff 0
seed newlen 0 lines.pbm -s 4
patch_seed newlen stripe ff050000001d 32
seed newlen-limited 7 lines.pbm -s 2 -d 1
patch_seed newlen-limited stripe ff050000001c 32
seed comment 0 lines.pbm -s 8
patch_seed comment header ff070000000568656c6c6f 0
# After a finished image the decoder takes further bytes as a new header,
# which may continue the image with larger layers: pairs of BIEs from the
# encoder, a second whole BIE, and a bare continuation header.
seed continued 0 lines.pbm -d 2 -L 1 -s 2
seed continued-limited 8 columns.pbm -d 2 -L 2 -s 4
seed continued-gray 0 gray2.pgm -d 1 -L 1
seed second-bie 0 narrow.pbm
"$encoder" "$work/narrow.pbm" "$work/bie"
cat "$work/bie" >>"$seeds/second-bie"
seed continuation-header 0 narrow.pbm -s 8 -o 3
# DL 1, D 3, one plane, 104 x 56 (the 13 x 7 image doubled three times),
# L0 1, order 3, options TPDON|TPBON|DPON; then stripe ends.
printf '\x01\x03\x01\x00\x00\x00\x00\x68\x00\x00\x00\x38\x00\x00\x00\x01\x00\x00\x03\x1c\xff\x02\xff\x02\xff\x02' \
  >>"$seeds/continuation-header"
# Fax streams from the line encoder: one of unknown length (YD =
# 0xFFFFFFFF, the real height in NEWLEN), one that announces a few rows
# too many, and one with AT moves and the two-line template.
seed fax-unknown-length 0 lines.pbm -T -Y 0xffffffff -s 8
seed fax-newlen 0 narrow.pbm -T -Y 12 -O 8
seed fax-at-moves 0 atmove.pbm -T -O 72 -m 16 -s 16
# A fax stream of unknown length coded as one stripe (L0 = 0xFFFFFFFF):
# the stripe's data, SDNORM, NEWLEN, an empty stripe.
seed fax-one-stripe 0 lines.pbm -T -Y 0xffffffff -s 0xffffffff -O 8
ls -l "$seeds" | awk 'NR > 1 { total += $5 } END { print NR - 1 " seeds, " total " bytes" }'
