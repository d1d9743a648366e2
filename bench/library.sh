#!/usr/bin/env bash
# Benchmark of the decoder library: decoding to memory through its public
# API against JBIG-KIT decoding to memory, in one process
# (bench/in_memory.cpp), on the inputs bench/run.sh draws and encodes.
#
#   bench/library.sh [-r ROUNDS] [-i INPUTS] [-l] [-t THREADS] [-C]
#     -r ROUNDS   timed rounds per input, after one warm-up (default 7)
#     -i INPUTS   comma-separated subset of:
#                 page,progressive,drawing,gray8,gray8-layers,gray12,gray16,fax,tiny
#     -l          single-layer inputs against JBIG-KIT's line decoder
#                 rather than its full decoder
#     -t THREADS  threads the library may decode planes on (default 1)
#     -C          skip callgrind
#
# Both decoders are given the whole input already in memory; a round
# times each once, the order alternating, from making the decoder to the
# image in a buffer (a small image is decoded as many times as take about
# 100 ms). Prints one Markdown table row per input: the median of the
# per-round wall-time ratios library/reference with their range, the same
# in processor time (which leaves out the time other programs held the
# CPU), the ratio of the fastest rounds (each side's quickest; on a shared
# machine two copies of one program alternated differ by tens of percent
# in their medians, but not in their fastest rounds), the median wall
# milliseconds of each, and callgrind's instruction
# ratio over the decoding alone (--toggle-collect), which stays put on a
# busy machine. The targets (issue 30), in wall time: the A4 page at most
# 0.20 of the full decoder's, the line drawing 0.15, the page with 4
# layers 0.35. Inputs, the rounds as the helper printed them (rounds/)
# and callgrind's files (callgrind/, for callgrind_annotate) live in
# build/bench; nothing here is a test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=7
inputs=page,progressive,drawing,gray8,gray8-layers,gray12,gray16,fax,tiny
line=()
threads=1
callgrind=1
while getopts ":r:i:lt:Ch" option; do
  case $option in
    r) rounds=$OPTARG ;;
    i) inputs=$OPTARG ;;
    l) line=(-l) ;;
    t) threads=$OPTARG ;;
    C) callgrind=0 ;;
    h) sed -n '6,13p' "${BASH_SOURCE[0]}" | cut -c3-; exit 0 ;;
    *) sed -n '6,13p' "${BASH_SOURCE[0]}" | cut -c3- >&2; exit 2 ;;
  esac
done
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "library.sh: -r wants a positive count" >&2; exit 2; }
[ "$threads" -ge 1 ] 2>/dev/null || { echo "library.sh: -t wants a positive count" >&2; exit 2; }

# shellcheck source=bench/inputs.sh
source "$here/bench/inputs.sh"
read_inputs "$inputs" library.sh

"$here/scripts/install-deps" bench
command -v valgrind >/dev/null || callgrind=0

build="$here/build/bench"
echo "== building $build (Release)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=OFF -DUNJBIG_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target make_fixture bench_draw bench_in_memory >/dev/null
helper=$build/bench/bench_in_memory
data=$build/inputs
profiles=$build/callgrind
rounds_kept=$build/rounds
mkdir -p "$data" "$profiles" "$rounds_kept"

# Instructions of one decode alone, callgrind's file kept.
instructions() { # side input options...
  local side=$1 jbg=$2
  shift 2
  instructions_of --toggle-collect="bench_${side}_decode" \
    --callgrind-out-file="$profiles/$(basename "$jbg" .jbg).$side.out" "$helper" "$side" "$jbg" "$@"
}

echo "== $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds after a warm-up" >&2
printf '| input | reference | wall library/reference, median (range) | processor time library/reference | fastest rounds | library ms | reference ms | instructions library/reference | target | verdict |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
failed=0
for name in "${input_list[@]}"; do
  jbg=$(make_input "$name")
  # The line decoder for single-layer images of one plane only; a stream
  # of unknown length always goes to it.
  options=()
  case $name in page | drawing) options=("${line[@]}") ;; esac
  reference=full
  if [ "$name" = fax ] || [ ${#options[@]} -gt 0 ]; then
    reference=line
  fi
  target=""
  if [ $reference = full ]; then
    case $name in page) target=0.20 ;; drawing) target=0.15 ;; progressive) target=0.35 ;; esac
  fi

  if ! "$helper" check "$jbg" "${options[@]}" >&2; then
    echo "library.sh: $name: the library's pixels differ from the reference's" >&2
    failed=1
    continue
  fi

  ratio_ir="n/a"
  if [ "$callgrind" = 1 ]; then
    a=$(instructions library "$jbg" -t "$threads")
    b=$(instructions reference "$jbg" "${options[@]}")
    ratio_ir=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f (%.1f M / %.1f M)", a / b, a / 1e6, b / 1e6 }')
  fi

  ratios=() cpu_ratios=() ours=() theirs=()
  while read -r a b a_cpu b_cpu; do
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.5f", a / b }')")
    cpu_ratios+=("$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.5f", a / b }')")
    ours+=("$(awk -v n="$a" 'BEGIN { printf "%.4f", n / 1e6 }')")
    theirs+=("$(awk -v n="$b" 'BEGIN { printf "%.4f", n / 1e6 }')")
  done < <("$helper" time "$jbg" "$rounds" -t "$threads" "${options[@]}" | tee "$rounds_kept/$name.txt")
  read -r median low high <<<"$(median_and_range "${ratios[@]}")"
  read -r cpu_median cpu_low cpu_high <<<"$(median_and_range "${cpu_ratios[@]}")"
  read -r ours_ms ours_fastest _ <<<"$(median_and_range "${ours[@]}")"
  read -r theirs_ms theirs_fastest _ <<<"$(median_and_range "${theirs[@]}")"
  fastest=$(awk -v a="$ours_fastest" -v b="$theirs_fastest" 'BEGIN { printf "%.3f", a / b }')
  verdict=""
  [ -z "$target" ] || verdict=$(awk -v m="$median" -v t="$target" 'BEGIN { print m <= t ? "ok" : "OVER" }')
  printf '| %s | %s | %s (%s-%s) | %s (%s-%s) | %s | %s | %s | %s | %s | %s |\n' "${label[$name]}" \
    "$reference" "$median" "$low" "$high" "$cpu_median" "$cpu_low" "$cpu_high" "$fastest" "$ours_ms" \
    "$theirs_ms" "$ratio_ir" "${target:-}" "$verdict"
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit $failed
