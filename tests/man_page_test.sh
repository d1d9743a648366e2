#!/bin/sh
# A man page lints clean. The tool's carries its version and describes
# every option that --help lists; the decoder library's carries the
# header's version and has every function of the header in its synopsis.
#   man_page_test.sh PAGE UNJBIG
#   man_page_test.sh PAGE unjbig.h
set -eu
page=$1
unjbig=$2

# Each linter that is installed, mandoc down to its style notes.
command -v mandoc >/dev/null || command -v groff >/dev/null || {
  echo "neither mandoc nor groff is installed"
  exit 77
}
mandoc_report= groff_report=
if command -v mandoc >/dev/null; then
  mandoc_report=$(mandoc -T lint -W all "$page" 2>&1) || true
fi
if command -v groff >/dev/null; then
  groff_report=$(groff -man -ww -z "$page" 2>&1) || true
fi
report=$(printf '%s\n%s\n' "$mandoc_report" "$groff_report" | sed '/^$/d')
if [ -n "$report" ]; then
  echo "$report"
  exit 1
fi

status=0
case $unjbig in
*.h)
  header=$unjbig
  version=$(sed -n 's/^#define UNJBIG_VERSION_[A-Z]* \([0-9]*\)$/\1/p' "$header" | paste -sd.)
  if ! grep -q "^\.TH LIBUNJBIG 3 .*\"libunjbig $version\"" "$page"; then
    echo "the .TH line does not name libunjbig $version"
    status=1
  fi
  functions=$(sed -n 's/^UNJBIG_API .*[ *]\(unjbig_[a-z_]*\)(.*/\1/p' "$header")
  [ -n "$functions" ] || { echo "the header declares no functions"; exit 1; }
  for function in $functions; do
    if ! grep -Eq "^\.BI? \".*[ *]$function\(" "$page"; then
      echo "the synopsis lacks $function"
      status=1
    fi
  done
  exit $status
  ;;
esac
version=$("$unjbig" --version | sed -n '1s/^unjbig //p')
if ! grep -q "^\.TH UNJBIG 1 .*\"unjbig $version\"" "$page"; then
  echo "the .TH line does not name unjbig $version"
  status=1
fi

options=$("$unjbig" --help | sed -n 's/^  \(-[-a-z]*\) .*/\1/p')
[ -n "$options" ] || { echo "--help lists no options"; exit 1; }
for option in $options; do
  escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
  if ! grep -Eq "^\.BI? $escaped( |\$)" "$page"; then
    echo "the man page does not describe $option"
    status=1
  fi
done
exit $status
