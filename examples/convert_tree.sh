#!/bin/sh
# Converts every JBIG file under FOLDER on all cores: NAME.jbg (or .jbig,
# .bie, any case) becomes NAME.pnm beside it, a PBM or PGM image. Files
# that failed are listed in failed.txt, their messages went to stderr and
# no output is left for them. Exit status 1 when any failed.
#   convert_tree.sh FOLDER
set -eu
: >failed.txt
find "$1" -type f \( -iname '*.jbg' -o -iname '*.jbig' -o -iname '*.bie' \) -print0 |
  xargs -0 -r -P "$(nproc)" -n 1 sh -c '
    out="${1%.*}.pnm"
    unjbig --quiet "$1" "$out" ||
      { status=$?; rm -f "$out"; printf "%s\n" "$1" >>failed.txt; exit "$status"; }
  ' convert || [ -s failed.txt ]
[ ! -s failed.txt ]
