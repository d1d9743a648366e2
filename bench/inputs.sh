# shellcheck shell=bash disable=SC2034,SC2154
# The benchmark inputs, drawn and encoded alike for bench/run.sh and
# bench/library.sh, and the median they quote. Sourced: needs $here (the
# tree), $build (a Release build with UNJBIG_BENCH) and $data (where the
# inputs live).

# name: picture, encoder options, label
declare -A picture=([page]=page [progressive]=page [drawing]=drawing [gray8]=gray8
  [gray8-layers]=gray8 [gray12]=gray12 [gray16]=gray16 [fax]=page [tiny]=sample)
declare -A encoding=([page]="" [progressive]="-d 3" [drawing]="" [gray8]="" [gray8-layers]="-d 2"
  [gray12]="" [gray16]="" [fax]="-T -Y 0xffffffff" [tiny]="")
declare -A label=(
  [page]="A4 page, 300 dpi, 2480x3508"
  [progressive]="same page, 4 resolution layers"
  [drawing]="line drawing, 10000x14000"
  [gray8]="gray 2000x2000, 8 planes"
  [gray8-layers]="same gray, 3 resolution layers"
  [gray12]="gray 2000x2000, 12 planes"
  [gray16]="gray 2000x2000, 16 planes"
  [fax]="same page, fax stream of unknown length"
  [tiny]="examples/sample.jbg, 400x240, 3 layers")

# Makes an input, and prints its path. Inputs are made again only when a
# tool that makes them is newer.
make_input() { # name
  local name=$1 pnm=$data/${picture[$1]}.pnm jbg=$data/$1.jbg
  # The sample is the repository's own: start-up, not decoding, is what it
  # measures.
  if [ "$name" = tiny ]; then
    cp "$here/examples/sample.jbg" "$jbg"
    echo "$jbg"
    return
  fi
  if [ ! -s "$pnm" ] || [ "$build/bench/bench_draw" -nt "$pnm" ]; then
    "$build/bench/bench_draw" "${picture[$name]}" "$pnm" >&2
  fi
  if [ ! -s "$jbg" ] || [ "$pnm" -nt "$jbg" ] || [ "$build/tests/make_fixture" -nt "$jbg" ]; then
    # shellcheck disable=SC2086
    "$build/tests/make_fixture" ${encoding[$name]} "$pnm" "$jbg" >&2
  fi
  echo "$jbg"
}

# The inputs named in a comma-separated list, into the array input_list;
# an unknown name ends the script.
read_inputs() { # list script-name
  IFS=, read -r -a input_list <<<"$1"
  local name
  for name in "${input_list[@]}"; do
    [ -n "${picture[$name]:-}" ] || { echo "$2: unknown input $name" >&2; exit 2; }
  done
}

# The instructions callgrind counts in a run.
instructions_of() { # callgrind-options... program arguments...
  valgrind --tool=callgrind "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

median_and_range() { # values...: "median min max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}
