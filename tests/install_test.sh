#!/bin/sh
# The tool as a user installs it: into a staging directory with
# cmake --install, or from the .deb that cpack builds. Either way the
# installed binary must convert a sample, and the man page, the bash
# completion and the copyright and changelog files come along; the .deb
# must pass lintian without an error or a warning.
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

check_tree() { # installed prefix
  "$1/bin/unjbig" --quiet "$work/sample.jbg" "$work/out.pbm"
  cmp "$work/sample.pbm" "$work/out.pbm"
  "$1/bin/unjbig" <"$work/sample.jbg" 2>/dev/null | cmp "$work/sample.pbm" -
  "$1/bin/unjbig" --version | grep -q '^unjbig [0-9]'
  gzip -dc "$1/share/man/man1/unjbig.1.gz" | grep -q '^\.TH UNJBIG 1 '
  grep -q 'complete -F _unjbig unjbig' "$1/share/bash-completion/completions/unjbig"
  grep -q '^License: GPL-2.0-or-later$' "$1/share/doc/unjbig/copyright"
  gzip -dc "$1/share/doc/unjbig/changelog.gz" | head -n 1 >"$work/changelog.top"
  grep -q "^unjbig (${2:-[0-9.]*}) " "$work/changelog.top" ||
    { echo "changelog does not open with version ${2:-}: $(cat "$work/changelog.top")"; exit 1; }
}

case $mode in
install)
  DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/unjbig >"$work/install.log"
  ls -R "$work/stage"
  test -x "$work/stage/opt/unjbig/bin/unjbig"
  check_tree "$work/stage/opt/unjbig"
  ;;
deb)
  for tool in dpkg-deb lintian; do
    if ! command -v $tool >/dev/null; then
      echo "$tool is not installed"
      exit 77
    fi
  done
  if ! cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
  fi
  deb=$(ls "$work"/package/*.deb)
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb" | tee "$work/contents"
  grep -q ' \./usr/bin/unjbig$' "$work/contents"
  for library in libjbig0 libpng16-16 zlib1g; do
    dpkg-deb --field "$deb" Depends | grep -Eq "(^|, )$library( |,|\$)" ||
      { echo "the package does not depend on $library"; exit 1; }
  done
  dpkg-deb --extract "$deb" "$work/root"
  check_tree "$work/root/usr" "$(dpkg-deb --field "$deb" Version)"
  if readelf -S "$work/root/usr/bin/unjbig" | grep -q ' \.symtab '; then
    echo "the packaged binary is not stripped"
    exit 1
  fi
  # Info and pedantic tags are shown for the reader; errors and warnings fail.
  lintian --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian"
  if grep -Eq '^[EW]: ' "$work/lintian"; then
    echo "lintian reports errors or warnings"
    exit 1
  fi
  ;;
*)
  echo "usage: install_test.sh install|deb BUILD_DIR MAKE_FIXTURE" >&2
  exit 2
  ;;
esac
