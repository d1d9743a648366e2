#!/usr/bin/env bash
# Benchmark: unjbig against the floor (bench/floor.c: decode, then one write
# of the decoder's own buffer), on large inputs drawn and encoded here.
#
#   bench/run.sh [-r ROUNDS] [-i INPUTS] [-m MODES] [-C] [-l] [-F FORMAT] [-u UNJBIG]
#     -r ROUNDS  timed rounds per input and mode, after one warm-up (default 7)
#     -i INPUTS  comma-separated subset of:
#                page,progressive,drawing,gray8,gray8-layers,gray12,gray16,fax,tiny
#     -l         against the line decoder's floor (single-layer inputs only):
#                JBIG-KIT's line decoder in a plain loop, the yardstick for
#                our own decoder
#     -F FORMAT  png or tiff: unjbig writing that format, against the same
#                run writing PBM/PGM (both unjbig; to a file)
#     -m MODES   comma-separated subset of: file,pipe,pinned (default all;
#                pinned: to a file, both programs held to one CPU)
#     -C         skip callgrind
#     -u UNJBIG  measure this unjbig binary instead of the fresh Release
#                build (say, one built from an older commit)
#
# Prints one Markdown table row per input and output mode: the median of
# the per-round wall-time ratios unjbig/floor with their range, both peak
# resident sizes (GNU time) and the callgrind instruction ratio. Inputs and
# outputs live in build/bench; nothing here is a test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=7
inputs=page,progressive,drawing,gray8,gray8-layers,gray12,gray16
modes=file,pipe,pinned
callgrind=1
unjbig=""
floor_name=bench_floor
format=""
while getopts ":r:i:m:ClF:u:h" option; do
  case $option in
    r) rounds=$OPTARG ;;
    i) inputs=$OPTARG ;;
    m) modes=$OPTARG ;;
    C) callgrind=0 ;;
    l) floor_name=bench_line_floor ;;
    F) format=$OPTARG ;;
    u) unjbig=$(realpath "$OPTARG") ;;
    h) sed -n '4,18p' "${BASH_SOURCE[0]}" | cut -c3-; exit 0 ;;
    *) sed -n '4,18p' "${BASH_SOURCE[0]}" | cut -c3- >&2; exit 2 ;;
  esac
done
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "run.sh: -r wants a positive count" >&2; exit 2; }

# shellcheck source=bench/inputs.sh
source "$here/bench/inputs.sh"
read_inputs "$inputs" run.sh

# What building needs, then GNU time and valgrind for the measurements.
"$here/scripts/install-deps" bench
[ -x /usr/bin/time ] || { echo "run.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
command -v valgrind >/dev/null || callgrind=0

build="$here/build/bench"
echo "== building $build (Release)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=OFF -DUNJBIG_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target unjbig make_fixture bench_floor bench_line_floor \
  bench_draw bench_time >/dev/null
[ -n "$unjbig" ] || unjbig=$build/unjbig
floor=$build/bench/$floor_name
# With a format, the yardstick is unjbig itself writing PBM/PGM: a small
# wrapper so that both take (input, output) alike.
case $format in
  "") ;;
  png | tiff)
    floor=$build/bench/unjbig-to-pnm
    printf '#!/bin/sh\nexec "%s" --quiet "$1" "$2.pnm"\n' "$unjbig" >"$floor"
    chmod +x "$floor"
    unjbig_to_format=$build/bench/unjbig-to-$format
    printf '#!/bin/sh\nexec "%s" --quiet --format=%s "$1" "$2"\n' "$unjbig" "$format" >"$unjbig_to_format"
    chmod +x "$unjbig_to_format"
    unjbig=$unjbig_to_format
    modes=file callgrind=0 ;;
  *) echo "run.sh: -F wants png or tiff" >&2; exit 2 ;;
esac
timer=$build/bench/bench_time
data=$build/inputs
out=$build/out
mkdir -p "$data" "$out"

# One timed run: prints nanoseconds and peak KiB.
timed() { # mode program input output
  if [ "$1" = file ]; then
    "$timer" file "$2" "$3" "$4" 2>/dev/null
  elif [ "$1" = pinned ]; then
    taskset -c "$pinned_cpu" "$timer" file "$2" "$3" "$4" 2>/dev/null
  else
    "$timer" pipe "$2" "$3" 2>/dev/null
  fi
}

peak_kib() { # mode program input output
  if [ "$1" = file ]; then
    /usr/bin/time -f %M "$2" "$3" "$4" 2>&1 >/dev/null | tail -n 1
  elif [ "$1" = pinned ]; then
    taskset -c "$pinned_cpu" /usr/bin/time -f %M "$2" "$3" "$4" 2>&1 >/dev/null | tail -n 1
  else
    { /usr/bin/time -f %M "$2" "$3" 2>&3 | cat >/dev/null; } 3>&1 1>/dev/null | tail -n 1
  fi
}

# The CPU that pinned runs are held to: the first this script may use.
pinned_cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
echo "== $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds after a warm-up" >&2
printf '| input | to | wall unjbig/floor, median (range) | floor ms | peak RSS unjbig / floor KiB (diff) | instructions unjbig/floor | verdict |\n'
printf '|---|---|---|---|---|---|---|\n'
failed=0
IFS=, read -r -a mode_list <<<"$modes"
for name in "${input_list[@]}"; do
  jbg=$(make_input "$name")
  # Every image goes to our decoder (the library). A gray image with two
  # CPUs at most 0.30 of the floor's single decoder, its planes side by
  # side (until the library has its threads it decodes them on one, and
  # misses this); its instructions are no measure of its time there:
  # decisions in noisy rows take more instructions to spare mispredicted
  # branches. Single-layer pages against the line decoder's floor at
  # most 0.6 of its wall time and half its instructions. A tiny image
  # costs mostly the start: within 3 %. The page with layers at most 0.35
  # of the floor's wall time and instructions, and below its peak
  # resident size (ours holds the layers below the last, the floor the
  # last two whole; the tool's own start-up footprint, about 1.8 MiB, is
  # the most of either); the gray image with layers at most 0.25 of the
  # floor's wall with two CPUs.
  rss_cap=0
  case $name in
    progressive) wall_target=0.35 pinned_target=0.35 ir_target=0.35 rss_slack=0 ;;
    gray8-layers) wall_target=0.25 pinned_target=0.6 ir_target=0.6 rss_slack=2048 ;;
    gray*) wall_target=0.30 pinned_target=0.9 ir_target=0.6 rss_slack=2048 ;;
    *) wall_target=1.03 pinned_target=1.03 ir_target=1.02 rss_slack=1024 ;;
  esac
  if [ "$floor_name" = bench_line_floor ]; then
    wall_target=0.6 pinned_target=0.6 ir_target=0.5
  fi
  # PNG and TIFF against PBM/PGM from the same tool; the drawing within
  # 4 MiB either way.
  case $format in
    png) wall_target=1.15 rss_cap=4096 ;;
    tiff) wall_target=1.10 rss_cap=4096 ;;
  esac

  # Both must hold the same pixels: the same header form and the same bytes.
  "$floor" "$jbg" "$out/$name.floor.pnm"
  "$unjbig" "$jbg" "$out/$name.unjbig.pnm" 2>/dev/null
  if [ -z "$format" ] && { ! cmp -s "$out/$name.floor.pnm" "$out/$name.unjbig.pnm" ||
     ! "$unjbig" "$jbg" 2>/dev/null | cmp -s - "$out/$name.floor.pnm"; }; then
    echo "run.sh: $name: unjbig's output differs from the floor's" >&2
    failed=1
    continue
  fi

  ratio_ir="n/a"
  if [ "$callgrind" = 1 ]; then
    a=$(instructions_of --callgrind-out-file=/dev/null "$unjbig" "$jbg" "$out/$name.unjbig.pnm")
    b=$(instructions_of --callgrind-out-file=/dev/null "$floor" "$jbg" "$out/$name.floor.pnm")
    ratio_ir=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')
    echo "   $name: instructions unjbig $a, floor $b" >&2
  fi

  for mode in "${mode_list[@]}"; do
    case $mode in file | pipe | pinned) ;; *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;; esac
    target=$wall_target
    [ "$mode" != pinned ] || target=$pinned_target
    timed "$mode" "$unjbig" "$jbg" "$out/$name.unjbig.pnm" >/dev/null
    timed "$mode" "$floor" "$jbg" "$out/$name.floor.pnm" >/dev/null
    ratios=() floor_ns=()
    for ((round = 0; round < rounds; round++)); do
      # Alternate which one goes first, so neither always runs on a
      # cache the other warmed.
      if ((round % 2 == 0)); then
        read -r a _ < <(timed "$mode" "$unjbig" "$jbg" "$out/$name.unjbig.pnm")
        read -r b _ < <(timed "$mode" "$floor" "$jbg" "$out/$name.floor.pnm")
      else
        read -r b _ < <(timed "$mode" "$floor" "$jbg" "$out/$name.floor.pnm")
        read -r a _ < <(timed "$mode" "$unjbig" "$jbg" "$out/$name.unjbig.pnm")
      fi
      ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.5f", a / b }')")
      floor_ns+=("$b")
    done
    read -r median low high <<<"$(median_and_range "${ratios[@]}")"
    read -r floor_median _ <<<"$(median_and_range "${floor_ns[@]}")"
    rss_u=$(peak_kib "$mode" "$unjbig" "$jbg" "$out/$name.unjbig.pnm")
    rss_f=$(peak_kib "$mode" "$floor" "$jbg" "$out/$name.floor.pnm")
    verdict=$(awk -v m="$median" -v w="$target" -v ir="$ratio_ir" -v t="$ir_target" \
      -v d=$((rss_u - rss_f)) -v slack="$rss_slack" -v u="$rss_u" -v cap="$rss_cap" 'BEGIN {
        bad = ""
        if (m > w) bad = bad " wall>" w
        if (ir != "n/a" && ir > t) bad = bad " instr>" t
        if (cap == 0 && d > slack) bad = bad " rss>+" slack "KiB"
        if (cap > 0 && u > cap) bad = bad " rss>" cap "KiB"
        print bad == "" ? "ok" : "OVER:" bad }')
    printf '| %s | %s | %s (%s-%s) | %.0f | %s / %s (%+d) | %s | %s |\n' \
      "${label[$name]}" "$mode" "$median" "$low" "$high" \
      "$(awk -v n="$floor_median" 'BEGIN { print n / 1e6 }')" \
      "$rss_u" "$rss_f" $((rss_u - rss_f)) "$ratio_ir" "$verdict"
  done
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit $failed
