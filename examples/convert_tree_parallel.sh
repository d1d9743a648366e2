#!/bin/sh
# convert_tree.sh with GNU parallel, which also keeps jobs.log: one line
# per file with its exit status and run time. To convert the failed files
# again: parallel --retry-failed --joblog jobs.log
#   convert_tree_parallel.sh FOLDER
set -eu
: >failed.txt
find "$1" -type f \( -iname '*.jbg' -o -iname '*.jbig' -o -iname '*.bie' \) -print0 |
  parallel -0 --joblog jobs.log \
    'unjbig --quiet {} {.}.pnm || { status=$?; rm -f {.}.pnm; printf "%s\n" {} >>failed.txt; exit $status; }' ||
  [ -s failed.txt ]
[ ! -s failed.txt ]
