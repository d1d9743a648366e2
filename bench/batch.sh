#!/usr/bin/env bash
# Benchmark of the batch (--output-dir): one run over many files against
# xargs -P2 running unjbig once per file, and against xargs -P2 running
# the library's own loop (bench/floor.c) once per file; then the batch's
# peak resident size for growing numbers of files.
#
#   bench/batch.sh [-r ROUNDS] [-u UNJBIG]
#     -r ROUNDS  timed rounds per comparison, after one warm-up (default 5)
#     -u UNJBIG  measure this unjbig binary instead of the fresh Release build
#
# Inputs: 2000 copies of a 400 x 240 single-layer page (examples/sample.pbm
# encoded with one layer), and 60 A4 pages (2480 x 3508, 300 dpi). Each
# row gives the median of the per-round wall-time ratios batch/yardstick
# with their range; the targets are at most 0.25 for the small pages and
# 0.90 for the A4 pages against unjbig per file, and a peak resident size
# of at most 16 MiB for 2000 files that does not grow from 100 to 10000.
# Everything lives in build/bench-batch; nothing here is a test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=5
unjbig=""
while getopts ":r:u:h" option; do
  case $option in
    r) rounds=$OPTARG ;;
    u) unjbig=$(realpath "$OPTARG") ;;
    h) sed -n '5,8p' "${BASH_SOURCE[0]}" | cut -c3-; exit 0 ;;
    *) sed -n '5,8p' "${BASH_SOURCE[0]}" | cut -c3- >&2; exit 2 ;;
  esac
done
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "batch.sh: -r wants a positive count" >&2; exit 2; }

"$here/scripts/install-deps" bench
build="$here/build/bench"
echo "== building $build (Release)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNJBIG_TESTS=OFF -DUNJBIG_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target unjbig make_fixture bench_floor bench_draw bench_time >/dev/null
[ -n "$unjbig" ] || unjbig=$build/unjbig
floor=$build/bench/bench_floor
timer=$build/bench/bench_time
work=$here/build/bench-batch
rm -rf "$work"
mkdir -p "$work"

# n copies of an image as hard links in folder, and their list (NUL-ended).
copies() { # image count folder
  local i name
  mkdir -p "$3"
  : >"$3.list"
  for ((i = 0; i < $2; i++)); do
    printf -v name '%s/page-%06d.jbg' "$3" "$i"
    ln "$1" "$name"
    printf '%s\0' "$name" >>"$3.list"
  done
}

"$build/tests/make_fixture" "$here/examples/sample.pbm" "$work/small.jbg"
"$build/bench/bench_draw" page "$work/a4.pnm"
"$build/tests/make_fixture" "$work/a4.pnm" "$work/a4.jbg"
copies "$work/small.jbg" 2000 "$work/small"
copies "$work/a4.jbg" 60 "$work/a4"

median_and_range() { # values...: "median min max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

# The commands: the batch over a list, and xargs -P2 over the same list
# running a program once per file (output beside the input).
batch() { # set
  echo "$unjbig --quiet --force --jobs=2 --null --files-from=$work/$1.list --output-dir=$work/$1-out"
}
per_file() { # set program
  echo "xargs -0 -P2 -I{} $2 {} {}.pnm < $work/$1.list"
}
timed() { # shell command: nanoseconds and peak KiB
  "$timer" file /bin/sh -c "$1" 2>/dev/null
}

echo "== $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds after a warm-up" >&2
printf '| inputs | batch against | wall batch/yardstick, median (range) | batch ms | yardstick ms | target |\n'
printf '|---|---|---|---|---|---|\n'
failed=0
for set in small a4; do
  for yardstick in unjbig floor; do
    program="$unjbig --quiet"
    [ "$yardstick" = unjbig ] || program=$floor
    a=$(batch "$set")
    b=$(per_file "$set" "$program")
    timed "$a" >/dev/null
    timed "$b" >/dev/null
    ratios=() a_ns=() b_ns=()
    for ((round = 0; round < rounds; round++)); do
      if ((round % 2 == 0)); then
        read -r ta _ < <(timed "$a")
        read -r tb _ < <(timed "$b")
      else
        read -r tb _ < <(timed "$b")
        read -r ta _ < <(timed "$a")
      fi
      ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.5f", a / b }')")
      a_ns+=("$ta") b_ns+=("$tb")
    done
    read -r median low high <<<"$(median_and_range "${ratios[@]}")"
    read -r am _ <<<"$(median_and_range "${a_ns[@]}")"
    read -r bm _ <<<"$(median_and_range "${b_ns[@]}")"
    target="-"
    if [ "$yardstick" = unjbig ]; then
      limit=0.25
      [ "$set" = small ] || limit=0.90
      target=$(awk -v m="$median" -v l="$limit" 'BEGIN { print (m <= l ? "ok" : "OVER") " (<= " l ")" }')
      case $target in OVER*) failed=1 ;; esac
    fi
    label="2000 x 400x240 page"
    [ "$set" = small ] || label="60 x A4 page 2480x3508"
    printf '| %s | xargs -P2 %s per file | %s (%s-%s) | %.0f | %.0f | %s |\n' "$label" "$yardstick" \
      "$median" "$low" "$high" "$(awk -v n="$am" 'BEGIN { print n / 1e6 }')" \
      "$(awk -v n="$bm" 'BEGIN { print n / 1e6 }')" "$target"
  done
done

# Both wrote the same bytes: the batch's outputs against single runs'.
for set in small a4; do
  for input in "$work/$set"/page-000000.jbg "$work/$set"/page-000007.jbg; do
    [ -e "$input" ] || continue
    cmp -s "$input.pnm" "$work/$set-out/$(basename "$input" .jbg).pbm" ||
      { echo "batch.sh: $input: the batch's output differs from a single run's" >&2; failed=1; }
  done
done

# Peak resident size (largest process) of the batch by the number of files.
printf '\n| files | batch peak RSS KiB |\n|---|---|\n'
peaks=()
for count in 100 2000 10000; do
  copies "$work/small.jbg" "$count" "$work/rss-$count"
  read -r _ peak < <(timed "$unjbig --quiet --jobs=2 --null --files-from=$work/rss-$count.list --output-dir=$work/rss-$count-out")
  peaks+=("$peak")
  printf '| %s | %s |\n' "$count" "$peak"
  rm -rf "$work/rss-$count" "$work/rss-$count-out"
done
verdict=$(awk -v a="${peaks[0]}" -v b="${peaks[1]}" -v c="${peaks[2]}" 'BEGIN {
  bad = ""
  if (b > 16384) bad = bad " 2000 files over 16 MiB"
  if (c > a + 256) bad = bad " grows from 100 to 10000 files"
  print bad == "" ? "ok" : "OVER:" bad }')
echo "peak RSS: $verdict"
case $verdict in OVER*) failed=1 ;; esac
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit $failed
