#!/bin/sh
# The decoder library keeps to itself: its shared library has the soname
# libunjbig.so.1, needs the C library alone (neither JBIG-KIT nor the C++
# run-time) and shows exactly the functions its header declares, at the
# version node; neither library calls JBIG-KIT; and no file of its folder
# includes a JBIG-KIT header or calls a jbg_ function, each text file
# opening with an SPDX line for the MIT license (LICENSE, the license's
# text, aside).
#   library_isolation_test.sh SHARED_LIBRARY STATIC_LIBRARY LIBUNJBIG_FOLDER
set -eu
shared=$1
static=$2
folder=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
status=0
fail() {
  echo "$*"
  status=1
}

readelf -d "$shared"
soname=$(readelf -d "$shared" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libunjbig.so.1 ] || fail "the soname is '$soname', not libunjbig.so.1"
for needed in $(readelf -d "$shared" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
  [ "$needed" = libc.so.6 ] || fail "the shared library needs $needed"
done

nm -D --defined-only "$shared" | tee exported.txt
# The version node, an absolute symbol; every other name is a function of
# the header's at that node.
awk '$2 == "A" { next } { print $3 }' exported.txt | sort >exported.names
sed -n 's/^UNJBIG_API[^(]*[ *]\(unjbig_[a-z0-9_]*\)(.*/\1@@UNJBIG_1/p' "$folder/include/unjbig.h" |
  sort >declared.names
[ -s declared.names ] || fail "no UNJBIG_API function found in unjbig.h"
diff declared.names exported.names || fail "the shared library shows other names than unjbig.h declares (< declared, > shown)"
awk '$2 == "A" && $3 != "UNJBIG_1" { print }' exported.txt | grep . && fail "a version node other than UNJBIG_1"

for library in "$shared" "$static"; do
  nm -u "$library" 2>/dev/null | grep -E '\bjbg_' && fail "$library calls JBIG-KIT"
done

# Includes of jbig.h, jbig85.h or jbig_ar.h, and calls of jbg_ functions.
grep -rnE '#[[:space:]]*include[[:space:]]*[<"]([^<>"]*/)?jbig(85|_ar)?\.h[>"]' "$folder" &&
  fail "a file of libunjbig/ includes a JBIG-KIT header"
grep -rnE '\bjbg_[A-Za-z0-9_]*[[:space:]]*\(' "$folder" && fail "a file of libunjbig/ calls a jbg_ function"
# Text files only (test images have no comments); after a #! line, the next.
for file in $(find "$folder" -type f ! -name LICENSE ! -path '*/build*/*' -exec grep -Il . {} +); do
  sed -e '1{/^#!/d;}' -e 2q "$file" | head -n 1 | grep -q 'SPDX-License-Identifier: MIT\b' ||
    fail "$file does not open with the SPDX MIT line"
done
exit $status
