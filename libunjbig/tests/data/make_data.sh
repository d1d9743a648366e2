#!/bin/sh
# SPDX-License-Identifier: MIT
# Remakes the library's test images and their expected outputs (README.md):
# pictures drawn by draw.py, encoded by the tool tree's fixture encoder,
# decoded by the tool, whose output is the reference's.
#   make_data.sh BUILD    (a release build of the tool's tree with its tests)
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 draw.py page >"$work/page.pbm"
python3 draw.py fax >"$work/fax.pbm"
for maxval in 3 255 4095; do python3 draw.py gray $maxval >"$work/gray$maxval.pgm"; done

# name, picture, encoder options
fixture() {
  name=$1 picture=$2
  shift 2
  "$build/tests/make_fixture" "$@" "$work/$picture" "$name.jbg"
}
fixture single page.pbm -s 24 -O 8
fixture lrltwo page.pbm -s 16 -O 64 -m 16
fixture layers2 page.pbm -d 1 -o 2 -O 16 -s 12
fixture layers3 page.pbm -d 2 -o 3 -O 28 -s 6 -m 16
fixture gray2 gray3.pgm -s 8
fixture gray8 gray255.pgm -d 1 -o 3 -s 4
fixture gray12 gray4095.pgm -O 8
fixture fax fax.pbm -T -Y 0xffffffff -O 8 -s 16

for bie in *.jbg; do
  name=${bie%.jbg}
  case $name in
  gray*)
    "$build/unjbig" --quiet "$bie" "$name.pgm"
    "$build/unjbig" --quiet -b "$bie" "$name-binary.pgm"
    ;;
  *) "$build/unjbig" --quiet "$bie" "$name.pbm" ;;
  esac
done
# layers3 stopped at its middle layer, 80 x 48.
"$build/unjbig" --quiet -x 100 -y 60 layers3.jbg layers3-x100-y60.pbm
