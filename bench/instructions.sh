#!/usr/bin/env bash
# The tool against another build of it, in instructions: callgrind over
# whole runs to a PBM/PGM file, on the inputs bench/run.sh draws and
# encodes. For a change that must not make the tool slower (say, one
# measured against a build of the commit before it).
#
#   bench/instructions.sh [-i INPUTS] OLD_UNJBIG [NEW_UNJBIG]
#     -i INPUTS   comma-separated subset of:
#                 page,progressive,drawing,gray8,gray8-layers,gray12,gray16,fax,tiny
#     NEW_UNJBIG  default: the fresh Release build in build/bench
#
# Prints one Markdown table row per input: both counts (threads
# included) and their ratio new/old, after checking that both wrote the
# same bytes. Callgrind runs the threads one at a time, so the counts do
# not move with the machine's load, nor say anything of wall time.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
inputs=page,progressive,drawing,gray8,gray8-layers,gray12,gray16,fax,tiny
while getopts ":i:h" option; do
  case $option in
    i) inputs=$OPTARG ;;
    h) sed -n '7,9p' "${BASH_SOURCE[0]}" | cut -c3-; exit 0 ;;
    *) sed -n '7,9p' "${BASH_SOURCE[0]}" | cut -c3- >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  sed -n '7,9p' "${BASH_SOURCE[0]}" | cut -c3- >&2
  exit 2
fi
old=$(realpath "$1")

# shellcheck source=bench/inputs.sh
source "$here/bench/inputs.sh"
read_inputs "$inputs" instructions.sh

"$here/scripts/install-deps" bench
build="$here/build/bench"
echo "== building $build (Release)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=OFF -DUNJBIG_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target unjbig make_fixture bench_draw >/dev/null
new=$(realpath "${2:-$build/unjbig}")
data=$build/inputs
out=$build/out
mkdir -p "$data" "$out"

printf '| input | old | new | new/old |\n|---|---|---|---|\n'
failed=0
for name in "${input_list[@]}"; do
  jbg=$(make_input "$name")
  "$old" "$jbg" "$out/$name.old.pnm" 2>/dev/null
  "$new" "$jbg" "$out/$name.new.pnm" 2>/dev/null
  if ! cmp -s "$out/$name.old.pnm" "$out/$name.new.pnm"; then
    echo "instructions.sh: $name: the two builds wrote different bytes" >&2
    failed=1
    continue
  fi
  a=$(instructions_of --callgrind-out-file=/dev/null "$old" "$jbg" "$out/$name.old.pnm")
  b=$(instructions_of --callgrind-out-file=/dev/null "$new" "$jbg" "$out/$name.new.pnm")
  awk -v n="${label[$name]}" -v a="$a" -v b="$b" \
    'BEGIN { printf "| %s | %.2f M | %.2f M | %.4f |\n", n, a / 1e6, b / 1e6, b / a }'
done
exit $failed
