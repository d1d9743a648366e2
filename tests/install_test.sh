#!/bin/sh
# The tool and the decoder library as a user installs them: into a staging
# directory with cmake --install, from the three .deb files that cpack
# builds (unjbig, libunjbig1, libunjbig-dev), or the library's folder alone
# as its own CMake project. The installed binary must convert a sample, and
# the man page, the bash completion and the copyright and changelog files
# come along; the library comes with its header, its shared library (soname
# and version links), its static library, its pkg-config and CMake files,
# through which a small C program finds it, links it shared and static and
# decodes the sample; each .deb must pass lintian without an error or a
# warning.
#   install_test.sh install|deb|standalone BUILD_DIR MAKE_FIXTURE [SANITIZER_FLAGS]
# SANITIZER_FLAGS, the build's, go to the small program that links its library.
set -eu
mode=$1
build=$2
make_fixture=$3
sanitizer_flags=${4:-}
source=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 12 x 3 pixels: a row of 4 black, a white row, alternate pixels.
printf 'P4\n12 3\n\377\360\000\000\252\240' >"$work/sample.pbm"
"$make_fixture" "$work/sample.pbm" "$work/sample.jbg"

check_tree() { # installed prefix [version]
  "$1/bin/unjbig" --quiet "$work/sample.jbg" "$work/out.pbm"
  cmp "$work/sample.pbm" "$work/out.pbm"
  "$1/bin/unjbig" <"$work/sample.jbg" 2>/dev/null | cmp "$work/sample.pbm" -
  "$1/bin/unjbig" --version | grep -q '^unjbig [0-9]'
  gzip -dc "$1/share/man/man1/unjbig.1.gz" | grep -q '^\.TH UNJBIG 1 '
  grep -q 'complete -F _unjbig unjbig' "$1/share/bash-completion/completions/unjbig"
  grep -q '^License: GPL-2.0-or-later$' "$1/share/doc/unjbig/copyright"
  check_changelog "$1/share/doc/unjbig" "${2:-}"
}

check_changelog() { # doc folder [version]
  gzip -dc "$1/changelog.gz" | head -n 1 >"$work/changelog.top"
  grep -q "^unjbig (${2:-[0-9.]*}) " "$work/changelog.top" ||
    { echo "$1/changelog.gz does not open with version ${2:-}: $(cat "$work/changelog.top")"; exit 1; }
}

# The library packages' copyright: MIT, the text of libunjbig/LICENSE.
check_library_copyright() { # copyright file
  grep -q '^License: MIT$' "$1"
  grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/libunjbig/LICENSE")" "$1"
  awk '/^License: MIT$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$1" |
    sed -e 's/^ //' -e 's/^\.$//' >"$work/mit.text"
  sed -n '5,$p' "$source/libunjbig/LICENSE" | cmp - "$work/mit.text" ||
    { echo "$1 does not end with the text of libunjbig/LICENSE"; exit 1; }
}

# The library's man page, where the source has one, comes with its
# development files.
check_library_man() { # installed prefix
  [ -f "$source/doc/libunjbig.3" ] || return 0
  gzip -dc "$1/share/man/man3/libunjbig.3.gz" | grep -qi '^\.TH "*libunjbig"* 3 '
}

# A C program that decodes a BIE on standard input through the installed
# header and library and writes the image as PBM, and a CMake project that
# builds it against each of the two libraries.
mkdir "$work/src"
cat >"$work/src/consumer.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <unjbig.h>

int main(void)
{
    static unsigned char input[65536];
    size_t size = fread(input, 1, sizeof input, stdin), taken = 0;
    const unsigned char *at = input;
    char version[32];
    unjbig_decoder *decoder;
    unjbig_image image = {0};
    int result;

    sprintf(version, "%d.%d.%d", UNJBIG_VERSION_MAJOR, UNJBIG_VERSION_MINOR, UNJBIG_VERSION_PATCH);
    if (strcmp(version, unjbig_version()) != 0) {
        fprintf(stderr, "header %s, library %s\n", version, unjbig_version());
        return 1;
    }
    if (unjbig_create(NULL, &decoder) != UNJBIG_DONE)
        return 1;
    while ((result = unjbig_decode(decoder, at, size, &taken)) == UNJBIG_HEADER ||
           result == UNJBIG_ROW) {
        at += taken;
        size -= taken;
        if (result == UNJBIG_HEADER) {
            unjbig_get_image(decoder, &image);
            printf("P4\n%lu %lu\n", (unsigned long)image.width, (unsigned long)image.height);
        } else {
            fwrite(unjbig_row(decoder, NULL), 1, image.row_bytes, stdout);
        }
    }
    if (result == UNJBIG_NEED_INPUT)
        while ((result = unjbig_finish(decoder)) == UNJBIG_ROW)
            fwrite(unjbig_row(decoder, NULL), 1, image.row_bytes, stdout);
    unjbig_destroy(decoder);
    if (result != UNJBIG_DONE)
        fprintf(stderr, "%s\n", unjbig_error_text(result));
    return result == UNJBIG_DONE ? 0 : 1;
}
EOF
cat >"$work/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(unjbig_consumer LANGUAGES C)
find_package(unjbig 1 CONFIG REQUIRED)
add_executable(cmake-shared consumer.c)
target_link_libraries(cmake-shared PRIVATE unjbig::shared)
add_executable(cmake-static consumer.c)
target_link_libraries(cmake-static PRIVATE unjbig::static)
EOF

# The library's files under the prefix where they are, which the pkg-config
# file may name otherwise (a staged or unpacked /usr), and the program built
# through pkg-config and through find_package(unjbig CONFIG).
check_library() { # installed prefix
  pc=$(find "$1" -path '*/pkgconfig/unjbig.pc')
  [ -n "$pc" ] || { echo "no pkgconfig/unjbig.pc under $1"; exit 1; }
  libdir=$(dirname "$(dirname "$pc")")
  test -f "$1/include/unjbig.h"
  test -f "$libdir/libunjbig.a"
  [ "$(readlink "$libdir/libunjbig.so")" = libunjbig.so.1 ] ||
    { echo "libunjbig.so is not a link to libunjbig.so.1"; exit 1; }
  real=$(readlink "$libdir/libunjbig.so.1")
  case $real in
  libunjbig.so.1.*.*) test -f "$libdir/$real" && test ! -h "$libdir/$real" ;;
  *) echo "libunjbig.so.1 links to '$real', not the library's full version"; exit 1 ;;
  esac
  for file in unjbigConfig.cmake unjbigConfigVersion.cmake unjbigTargets.cmake; do
    test -f "$libdir/cmake/unjbig/$file"
  done

  rm -rf "$work/consumer" && mkdir "$work/consumer"
  cd "$work/consumer"
  # Only this pkg-config file, read as if installed where it is.
  PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH= && export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
  cflags=$(pkg-config --define-variable=prefix="$1" --cflags unjbig)
  libs=$(pkg-config --define-variable=prefix="$1" --libs unjbig)
  static_libs=$(pkg-config --define-variable=prefix="$1" --static --libs unjbig)
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -pedantic -Werror $sanitizer_flags $cflags "$work/src/consumer.c" \
    $libs -o pkg-config-shared
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -pedantic -Werror $sanitizer_flags $cflags "$work/src/consumer.c" \
    -Wl,-Bstatic $static_libs -Wl,-Bdynamic -o pkg-config-static
  cmake -S "$work/src" -B cmake -DCMAKE_PREFIX_PATH="$1" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" >cmake.log ||
    { cat cmake.log; exit 1; }
  grep -qxF "unjbig_DIR:PATH=$libdir/cmake/unjbig" cmake/CMakeCache.txt ||
    { echo "find_package(unjbig) did not find $libdir/cmake/unjbig:"; grep unjbig_DIR cmake/CMakeCache.txt; exit 1; }
  cmake --build cmake >cmake.log || { cat cmake.log; exit 1; }

  for program in pkg-config-shared cmake/cmake-shared pkg-config-static cmake/cmake-static; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    case $program:$(echo "$needed" | grep -c '^libunjbig\.so\.1$') in
    *shared:1 | *static:0) ;;
    *) echo "$program needs: $needed"; exit 1 ;;
    esac
    # The shared ones find the library by the path, or by CMake's run path.
    case $program in
    pkg-config-shared) LD_LIBRARY_PATH=$libdir ./$program <"$work/sample.jbg" >out.pbm ;;
    *) ./$program <"$work/sample.jbg" >out.pbm ;;
    esac
    cmp "$work/sample.pbm" out.pbm || { echo "$program decoded otherwise"; exit 1; }
  done
  cd "$work"
  echo "the library under $1 built and ran shared and static, through pkg-config and CMake"
}

case $mode in
install)
  DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/unjbig >"$work/install.log"
  ls -R "$work/stage"
  test -x "$work/stage/opt/unjbig/bin/unjbig"
  check_tree "$work/stage/opt/unjbig"
  grep -qx 'prefix=/opt/unjbig' "$(find "$work/stage" -name unjbig.pc)"
  check_library "$work/stage/opt/unjbig"
  check_library_man "$work/stage/opt/unjbig"
  for package in libunjbig1 libunjbig-dev; do
    check_library_copyright "$work/stage/opt/unjbig/share/doc/$package/copyright"
    check_changelog "$work/stage/opt/unjbig/share/doc/$package"
  done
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
  ls -l "$work"/package/*.deb
  tool=$(ls "$work"/package/unjbig_*.deb)
  runtime=$(ls "$work"/package/libunjbig1_*.deb)
  development=$(ls "$work"/package/libunjbig-dev_*.deb)
  version=$(dpkg-deb --field "$tool" Version)
  for deb in "$tool" "$runtime" "$development"; do
    dpkg-deb --info "$deb"
    dpkg-deb --contents "$deb" | tee "$work/$(basename "$deb").contents"
    [ "$(dpkg-deb --field "$deb" Version)" = "$version" ]
  done
  depends() { # deb, package that it must depend on, as in Depends
    dpkg-deb --field "$1" Depends | grep -Eq "(^|, )$2( |,|\$)" ||
      { echo "$(basename "$1") does not depend on $2"; exit 1; }
  }
  field() { # deb, field, value
    [ "$(dpkg-deb --field "$1" "$2")" = "$3" ] ||
      { echo "$(basename "$1"): $2 is '$(dpkg-deb --field "$1" "$2")', not '$3'"; exit 1; }
  }

  # The tool, as before: it links the library in and needs no libunjbig1.
  contents=$work/$(basename "$tool").contents
  grep -q ' \./usr/bin/unjbig$' "$contents"
  ! grep -Eq 'libunjbig|unjbig\.h|pkgconfig|cmake' "$contents" ||
    { echo "the tool's package holds files of the library's"; exit 1; }
  for library in libjbig0 libpng16-16 zlib1g; do
    depends "$tool" $library
  done
  field "$tool" Section graphics
  dpkg-deb --extract "$tool" "$work/root"
  check_tree "$work/root/usr" "$version"
  if readelf -S "$work/root/usr/bin/unjbig" | grep -q ' \.symtab '; then
    echo "the packaged binary is not stripped"
    exit 1
  fi
  if readelf -d "$work/root/usr/bin/unjbig" | grep -q 'NEEDED.*libunjbig'; then
    depends "$tool" libunjbig1
  fi

  # libunjbig1: the shared library, its copyright and changelog, nothing
  # else; a shlibs file and the ldconfig trigger, no maintainer script.
  contents=$work/$(basename "$runtime").contents
  grep -Eq ' \./usr/lib/([^/]+/)?libunjbig\.so\.1 -> libunjbig\.so\.1\.[0-9]+\.[0-9]+$' "$contents"
  grep -Eq '^-.* \./usr/lib/([^/]+/)?libunjbig\.so\.1\.[0-9]+\.[0-9]+$' "$contents"
  if grep -v '/$' "$contents" | grep -Ev \
    ' \./usr/(lib/([^/]+/)?libunjbig\.so\.1(\.[0-9]+\.[0-9]+)?|share/doc/libunjbig1/(copyright|changelog\.gz))( |$)'; then
    echo "libunjbig1 holds more than the shared library and its documents"
    exit 1
  fi
  field "$runtime" Section libs
  # Under the sanitizers it depends on their runtimes, which bring libc6.
  [ -n "$sanitizer_flags" ] || depends "$runtime" libc6
  ! dpkg-deb --field "$runtime" Depends | grep -Eq 'libjbig|libstdc\+\+' ||
    { echo "libunjbig1 depends on JBIG-KIT or the C++ runtime"; exit 1; }
  dpkg-deb --ctrl-tarfile "$runtime" | tar -t -f - | sed 's|^\./||' | sort >"$work/control.files"
  printf '%s\n' control md5sums shlibs triggers | cmp - "$work/control.files" ||
    { echo "libunjbig1's control files:"; cat "$work/control.files"; exit 1; }
  dpkg-deb --ctrl-tarfile "$runtime" | tar -x -O -f - ./shlibs | grep -qx "libunjbig 1 libunjbig1 (>= $version)"
  dpkg-deb --ctrl-tarfile "$runtime" | tar -x -O -f - ./triggers | grep -qx 'activate-noawait ldconfig'

  # libunjbig-dev: the header, the link, the static library, the pkg-config
  # and CMake files, for exactly this libunjbig1.
  contents=$work/$(basename "$development").contents
  for file in 'include/unjbig\.h' 'lib/([^/]+/)?libunjbig\.so -> libunjbig\.so\.1' \
    'lib/([^/]+/)?libunjbig\.a' 'lib/([^/]+/)?pkgconfig/unjbig\.pc' \
    'lib/([^/]+/)?cmake/unjbig/unjbigConfig\.cmake' 'share/doc/libunjbig-dev/copyright'; do
    grep -Eq " \./usr/$file\$" "$contents" || { echo "libunjbig-dev lacks usr/$file"; exit 1; }
  done
  ! grep -Eq ' \./usr/lib/([^/]+/)?libunjbig\.so\.1[.0-9]*( |$)' "$contents" ||
    { echo "libunjbig-dev holds the shared library"; exit 1; }
  field "$development" Section libdevel
  depends "$development" "libunjbig1 \\(= $version\\)"

  dpkg-deb --extract "$runtime" "$work/root"
  dpkg-deb --extract "$development" "$work/root"
  grep -qx 'prefix=/usr' "$(find "$work/root" -name unjbig.pc)"
  check_library "$work/root/usr"
  check_library_man "$work/root/usr"
  for package in libunjbig1 libunjbig-dev; do
    check_library_copyright "$work/root/usr/share/doc/$package/copyright"
    check_changelog "$work/root/usr/share/doc/$package" "$version"
  done

  # Info and pedantic tags are shown for the reader; errors and warnings fail.
  # A shared library built with the sanitizers takes malloc and the rest
  # from their runtimes and needs no libc.so.6, an error to lintian: the
  # library's packages are linted as shipped, from a build without them.
  debs="$tool $runtime $development"
  [ -z "$sanitizer_flags" ] || debs=$tool
  # shellcheck disable=SC2086
  lintian --display-info --pedantic $debs 2>&1 |
    grep -v '^running with root privileges' | tee "$work/lintian"
  if grep -Eq '^[EW]: ' "$work/lintian"; then
    echo "lintian reports errors or warnings"
    exit 1
  fi
  ;;
standalone)
  # The library's folder alone, where jbig.h stops the compiler and libjbig
  # the linker: it builds, passes its own tests and installs.
  cp -R "$source/libunjbig" "$work/libunjbig"
  mkdir "$work/nojbig"
  echo '#error "the decoder library includes no JBIG-KIT header"' >"$work/nojbig/jbig.h"
  echo 'the decoder library links no JBIG-KIT' >"$work/nojbig/libjbig.so"
  cp "$work/nojbig/libjbig.so" "$work/nojbig/libjbig.a"
  export CPATH="$work/nojbig"
  cmake -S "$work/libunjbig" -B "$work/build" -DCMAKE_EXE_LINKER_FLAGS="-L$work/nojbig" \
    -DCMAKE_SHARED_LINKER_FLAGS="-L$work/nojbig" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
  cmake --build "$work/build" --parallel 2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  ctest --test-dir "$work/build" --output-on-failure --parallel 2
  cmake --install "$work/build" --prefix "$work/prefix" | tee "$work/install.log"
  unset CPATH
  grep -q '^Copyright (c) ' "$work/prefix/share/doc/libunjbig/LICENSE"
  check_library "$work/prefix"
  ;;
*)
  echo "usage: install_test.sh install|deb|standalone BUILD_DIR MAKE_FIXTURE [CFLAGS]" >&2
  exit 2
  ;;
esac
