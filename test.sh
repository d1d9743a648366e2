#!/usr/bin/env bash
# Runs every test of unjbig: the release build and the AddressSanitizer +
# UndefinedBehaviorSanitizer build, installing what is missing first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/scripts/install-deps" test
jobs=$(nproc)

run_suite() { # name, cmake options...
  local build="$here/build/$1"
  shift
  echo "== $(basename "$build"): configure and build"
  cmake -S "$here" -B "$build" "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "== $(basename "$build"): tests"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=ON
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DUNJBIG_SANITIZE=ON -DUNJBIG_TESTS=ON
