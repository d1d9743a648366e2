#!/bin/sh
# The tool as a user installs it: into a staging directory with
# cmake --install, or from the .deb that cpack builds. Either way the
# installed binary must convert a sample.
#   install_test.sh install|deb BUILD_DIR MAKE_FIXTURE
set -eu
mode=$1
build=$2
make_fixture=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 12 x 3 pixels: a row of 4 black, a white row, alternate pixels.
printf 'P4\n12 3\n\377\360\000\000\252\240' >"$work/sample.pbm"
"$make_fixture" "$work/sample.pbm" "$work/sample.jbg"

check_binary() { # installed unjbig
  "$1" --quiet "$work/sample.jbg" "$work/out.pbm"
  cmp "$work/sample.pbm" "$work/out.pbm"
  "$1" <"$work/sample.jbg" 2>/dev/null | cmp "$work/sample.pbm" -
  "$1" --version | grep -q '^unjbig [0-9]'
}

case $mode in
install)
  DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/unjbig >"$work/install.log"
  ls -R "$work/stage"
  test -x "$work/stage/opt/unjbig/bin/unjbig"
  test -f "$work/stage/opt/unjbig/share/man/man1/unjbig.1"
  check_binary "$work/stage/opt/unjbig/bin/unjbig"
  ;;
deb)
  if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb is not installed"
    exit 77
  fi
  if ! cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
  fi
  deb=$(ls "$work"/package/*.deb)
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb" | tee "$work/contents"
  grep -q ' \./usr/bin/unjbig$' "$work/contents"
  grep -q ' \./usr/share/man/man1/unjbig\.1$' "$work/contents"
  dpkg-deb --field "$deb" Depends | grep -Eq '(^|, )libjbig0( |,|$)'
  dpkg-deb --extract "$deb" "$work/root"
  check_binary "$work/root/usr/bin/unjbig"
  ;;
*)
  echo "usage: install_test.sh install|deb BUILD_DIR MAKE_FIXTURE" >&2
  exit 2
  ;;
esac
