#!/usr/bin/env bash
# The bash completion: what it offers for the word under the cursor after
# the words before it, in a folder of a few files.
#   completion_test.sh COMPLETION_FILE
set -u
source "$1" || exit 1

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch a.jbg b.txt c.bie D.JBIG e.Jbig
mkdir scans

failed=0
# expected (sorted, space-separated) | words, the last one under the cursor
check() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _unjbig
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
  if [ "$got" != "$expected" ]; then
    echo "unjbig ${*:2}<TAB>: got '$got', want '$expected'"
    failed=1
  fi
}

input='D.JBIG a.jbg c.bie e.Jbig scans'
every='D.JBIG a.jbg b.txt c.bie e.Jbig scans'
check "$input"                 unjbig ''
check "a.jbg"                  unjbig a
check ""                       unjbig b
check "$every"                 unjbig a.jbg ''
check "b.txt"                  unjbig -d a.jbg b
check ""                       unjbig a.jbg b.txt ''
check ""                       unjbig -p ''
check ""                       unjbig -bP ''
check ""                       unjbig -x 3 -y ''
check "$input"                 unjbig -p 3 ''
check "$input"                 unjbig -p -d ''   # -d is the value of -p
check "$every"                 unjbig - ''
check "--plain"                unjbig --quiet --p
check "--help"                 unjbig --h
check ""                       unjbig --q --p     # "--q" is "--" and q: options end
check "-- --files-from= --force --format= --help --jobs= --max-pixels= --null --output-dir= --plain --quiet --version -b -d -p -x -y" unjbig -
check "--format=png --format=pnm" unjbig --format=pn
check "--format=tiff"          unjbig --format=t
check "$input"                 unjbig --format=png ''
check "--max-pixels="          unjbig --m
check ""                       unjbig --max-pixels=
check "$input"                 unjbig --max-pixels=100 ''
check "$every"                 unjbig --max-pixels=100 a.jbg ''
check "$input"                 unjbig -- ''
check ""                       unjbig -- -
check "$every"                 unjbig -- -x ''
check "$every"                 unjbig --b -p ''   # likewise "--b"
check "$input"                 unjbig --help --quiet ''
check "$every"                 unjbig -- --plain ''   # a file name after "--"
# A batch: every file an input, as many as wanted; the folder completes
# to folders, the list to files.
check "$input"                 unjbig --output-dir=out a.jbg c.bie ''
check "$input"                 unjbig --jobs=2 --output-dir=out a.jbg ''
check ""                       unjbig --output-dir=out --jobs=
check "--output-dir=scans"     unjbig --output-dir=s
check "--files-from=b.txt"     unjbig --output-dir=out --files-from=b
check "--force"                unjbig --output-dir=out --forc
check "--null"                 unjbig --output-dir=out --nu
check ""                       unjbig -- --output-dir=out a.jbg b.txt ''   # a file name after "--"
exit $failed
