#!/usr/bin/env bash
# Converts a JBIG image with unjbig, building it first when needed:
#   ./run.sh [unjbig arguments]      e.g. ./run.sh examples/sample.jbg sample.pbm
# Everything but the tool's own output goes to stderr, so that
# ./run.sh < in.jbg > out.pbm works as a pipe.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/scripts/install-deps" build
build="$here/build/release"
{
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" --target unjbig -j "$(nproc)"
} >&2
exec "$build/unjbig" "$@"
