#!/usr/bin/env bash
# Benchmark of the PNG and TIFF encoders alone (bench/encode_rows.cpp): what
# each adds to a conversion's wall time and resident size, against writing
# the same rows as PBM/PGM through the same output.
#
#   bench/encode.sh [-r ROUNDS] [-i INPUTS] [-f FORMATS] [-w WORKERS]
#     -r ROUNDS   timed pairs per input, format and worker mode (default 11)
#     -i INPUTS   comma-separated subset of: page,drawing,gray8,gray16
#     -f FORMATS  comma-separated subset of: png,tiff
#     -w WORKERS  comma-separated subset of: 1,0 (worker thread or not)
#
# For each input, unjbig's own run to .pbm is timed first (the least of
# the rounds); the encoders are then timed with half of that spent as busy
# work spread over the rows,
# standing in for the decoder once it is twice as fast, so that a worker
# thread has something to run beside. Prints one Markdown row per input,
# format and worker mode, medians of paired runs: the budget (15 % of the
# decoder's share for PNG, 10 % for TIFF); the wall time added over
# PBM/PGM output (with its range); the processor time added on the
# caller's thread and the worker's processor time, which hardly change
# when other programs share the machine; the wall time of the last call
# (the worker's last block, the end of the file, freeing); the output's
# size and both peak resident sizes. Inputs and outputs live in
# build/bench; nothing here is a test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=11
inputs=page,drawing,gray8,gray16
workers=1,0
formats=png,tiff
build="$here/build/bench"
while getopts ":r:i:f:w:h" option; do
  case $option in
    r) rounds=$OPTARG ;;
    i) inputs=$OPTARG ;;
    f) formats=$OPTARG ;;
    w) workers=$OPTARG ;;
    h) sed -n '6,10p' "${BASH_SOURCE[0]}" | cut -c3-; exit 0 ;;
    *) sed -n '6,10p' "${BASH_SOURCE[0]}" | cut -c3- >&2; exit 2 ;;
  esac
done
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "encode.sh: -r wants a positive count" >&2; exit 2; }

"$here/scripts/install-deps" bench
echo "== building $build (Release)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=OFF -DUNJBIG_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target unjbig make_fixture bench_draw bench_time bench_encode >/dev/null
timer=$build/bench/bench_time
encoder=$build/bench/bench_encode
data=$build/inputs
out=$build/out
mkdir -p "$data" "$out"

median_and_range() { # values...: "median min max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}

# Wall milliseconds of one run to a file.
wall_ms() { # program arguments...
  "$timer" file "$@" 2>/dev/null | tail -n 1 | awk '{ printf "%.3f", $1 / 1e6 }'
}

# One run of bench_encode: "wall main_cpu other_cpu finish peak", the wall
# time and peak as bench_time sees them from outside.
encode_run() { # bench_encode arguments...
  "$timer" file "$encoder" "$@" 2>/dev/null | awk '
    /^[a-z]+ rows=/ { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] } next }
    { printf "%.3f %s %s %s %s\n", $1 / 1e6, v["main_cpu_ms"], v["other_cpu_ms"], v["finish_ms"], $2 }'
}

echo "== $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds pairs after a warm-up" >&2
printf '| input | format | worker | PBM run ms (least) | budget ms | added wall ms, median (range) | added CPU ms, this thread | worker CPU ms | last call ms | bytes | peak KiB pnm / format |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
IFS=, read -r -a input_list <<<"$inputs"
IFS=, read -r -a worker_list <<<"$workers"
IFS=, read -r -a format_list <<<"$formats"
for name in "${input_list[@]}"; do
  case $name in page | drawing | gray8 | gray16) ;; *) echo "encode.sh: unknown input $name" >&2; exit 2 ;; esac
  pnm=$data/$name.pnm jbg=$data/$name.jbg
  [ -s "$pnm" ] && [ "$pnm" -nt "$build/bench/bench_draw" ] || "$build/bench/bench_draw" "$name" "$pnm"
  [ -s "$jbg" ] && [ "$jbg" -nt "$pnm" ] || "$build/tests/make_fixture" "$pnm" "$jbg"

  # The tool's run to .pbm today; the decoder's share once it is twice as
  # fast is taken as half of it.
  wall_ms "$build/unjbig" "$jbg" "$out/$name.pnm" >/dev/null
  runs=()
  for ((round = 0; round < rounds; round++)); do
    runs+=("$(wall_ms "$build/unjbig" "$jbg" "$out/$name.pnm")")
  done
  # The least of the runs: the one other programs disturbed least.
  read -r _ pbm_ms _ <<<"$(median_and_range "${runs[@]}")"
  decode_ms=$(awk -v t="$pbm_ms" 'BEGIN { printf "%.3f", t / 2 }')

  for format in "${format_list[@]}"; do
    share=$([ "$format" = png ] && echo 0.15 || echo 0.10)
    budget=$(awk -v d="$decode_ms" -v s="$share" 'BEGIN { printf "%.2f", d * s }')
    for worker in "${worker_list[@]}"; do
      base=(pnm "$pnm" "$out/$name.base.pnm" -d "$decode_ms")
      run=("$format" "$pnm" "$out/$name.$format" -d "$decode_ms" -w "$worker")
      encode_run "${base[@]}" >/dev/null
      encode_run "${run[@]}" >/dev/null
      added=() cpu=() other=() last=() peaks=() base_peaks=()
      for ((round = 0; round < rounds; round++)); do
        # Alternate which goes first.
        if ((round % 2 == 0)); then
          read -r a a_cpu a_other a_last a_peak < <(encode_run "${run[@]}")
          read -r b b_cpu _ _ b_peak < <(encode_run "${base[@]}")
        else
          read -r b b_cpu _ _ b_peak < <(encode_run "${base[@]}")
          read -r a a_cpu a_other a_last a_peak < <(encode_run "${run[@]}")
        fi
        added+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a - b }')")
        cpu+=("$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.3f", a - b }')")
        other+=("$a_other") last+=("$a_last") peaks+=("$a_peak") base_peaks+=("$b_peak")
      done
      read -r median low high <<<"$(median_and_range "${added[@]}")"
      read -r cpu_median _ <<<"$(median_and_range "${cpu[@]}")"
      read -r other_median _ <<<"$(median_and_range "${other[@]}")"
      read -r last_median _ <<<"$(median_and_range "${last[@]}")"
      read -r peak _ <<<"$(median_and_range "${peaks[@]}")"
      read -r base_peak _ <<<"$(median_and_range "${base_peaks[@]}")"
      bytes=$(stat -c %s "$out/$name.$format")
      printf '| %s | %s | %s | %.1f | %s | %s (%s to %s) | %s | %s | %s | %s | %.0f / %.0f |\n' \
        "$name" "$format" "$worker" "$pbm_ms" "$budget" "$median" "$low" "$high" "$cpu_median" \
        "$other_median" "$last_median" "$bytes" "$base_peak" "$peak"
    done
  done
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
