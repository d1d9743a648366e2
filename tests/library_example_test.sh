#!/bin/sh
# The decoder library's example (examples/unjbig_to_pnm.c) against the
# tool: the same PBM or PGM bytes from every library test image and the
# sample, read from a file and from standard input. The expected outputs
# kept beside the images are the tool's too. A cut image is an error.
#   library_example_test.sh UNJBIG UNJBIG_TO_PNM DATA SAMPLE
set -eu
unjbig=$1
example=$2
data=$3
sample=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
differ() {
  echo "$1"
  status=1
}
for bie in "$data"/*.jbg "$sample"; do
  "$unjbig" --quiet "$bie" "$work/tool.pnm"
  "$example" "$bie" >"$work/file.pnm" || differ "$bie: the example failed"
  "$example" <"$bie" >"$work/stdin.pnm" || differ "$bie: the example failed on standard input"
  cmp -s "$work/tool.pnm" "$work/file.pnm" || differ "$bie: not the tool's output"
  cmp -s "$work/tool.pnm" "$work/stdin.pnm" || differ "$bie: not the tool's output from standard input"
  for kept in "${bie%.jbg}.pbm" "${bie%.jbg}.pgm"; do
    if [ -f "$kept" ]; then
      cmp -s "$work/tool.pnm" "$kept" || differ "$kept: no longer the tool's output"
    fi
  done
done

head -c 100 "$data/single.jbg" >"$work/cut.jbg"
if "$example" "$work/cut.jbg" >/dev/null 2>"$work/err"; then
  differ "a cut image converted"
fi
[ "$(cat "$work/err")" = "unjbig_to_pnm: the input ended before the image did" ] ||
  differ "a cut image: $(cat "$work/err")"
exit $status
