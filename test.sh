#!/usr/bin/env bash
# Runs every test of unjbig: the release build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the threaded tests under
# ThreadSanitizer, installing what is missing first.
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

# The planes of a gray image are decoded on threads, and PNG and TIFF
# compressed on one beside the decoder: their tests, and the tool they
# run, under ThreadSanitizer (a race fails the run's comparison); and two
# of the decoder library's decoders on two threads.
echo "== tsan: configure and build"
cmake -S "$here" -B "$here/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUNJBIG_THREAD_SANITIZE=ON -DUNJBIG_TESTS=ON >/dev/null
cmake --build "$here/build/tsan" -j "$jobs" --target plane_path_test merge_test formats_test \
  output_formats_test library_test libunjbig_threads_test
echo "== tsan: tests"
ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" \
  -R 'plane_path|MergedPlanes|formats\.|SameSamples|Failures\.Leave|Library\.|libunjbig\.threads'
