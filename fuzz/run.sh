#!/usr/bin/env bash
# Runs a fuzzing campaign against unjbig and reports what it did.
#
#   fuzz/run.sh SECONDS [INSTANCES]
#
# INSTANCES afl-fuzz processes share one queue: the first (main) runs the
# sanitizer build; the second runs the plain build under a lowered address
# space limit (afl-fuzz -m) and data limit, so that the header check's
# answer to those limits is what guards it; any further ones run the
# sanitizer build again.
# Seeds are fuzz/seeds/, the kept inputs of tests/regressions/ and
# $FUZZ_CORPUS (below).
# Findings go to $FUZZ_OUT (default fuzz/out/<UTC time>). Exit status 1
# when a crash or a hang was found or a fuzzer failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [INSTANCES]}
instances=${2:-1}
out=${FUZZ_OUT:-$here/out/$(date -u +%Y%m%d-%H%M%S)}

root=$(cd "$here/.." && pwd)
"$root/scripts/install-deps" fuzz

# Both targets come from the project's own build with the AFL++ compiler:
# the sanitizer configuration and a plain one, without tests.
build_target() { # build directory, cmake options...
  local build=$1
  shift
  AFL_QUIET=1 cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNJBIG_TESTS=OFF -DUNJBIG_FUZZ=ON "$@" >/dev/null
  AFL_QUIET=1 cmake --build "$build" --target unjbig-fuzz -j 2 >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; exit 1; }
}
echo "== fuzz: building the targets"
asan_target=$root/build/fuzz-afl-asan
plain_target=$root/build/fuzz-afl
build_target "$asan_target" -DUNJBIG_SANITIZE=ON
build_target "$plain_target" -DUNJBIG_SANITIZE=OFF

mkdir -p "$out/seeds"
cp "$here"/seeds/* "$out/seeds/"
for kept in "$here"/../tests/regressions/*.fuzz; do
  [ -e "$kept" ] && cp "$kept" "$out/seeds/regression-$(basename "$kept")"
done
# FUZZ_CORPUS: a folder of further seeds, such as an earlier campaign's
# */queue, to go on from where that one stopped.
if [ -n "${FUZZ_CORPUS:-}" ]; then
  n=0
  for input in "$FUZZ_CORPUS"/*; do
    [ -f "$input" ] && cp "$input" "$out/seeds/corpus-$((++n))"
  done
fi

# No core-dump handler or CPU governor checks: this runs on shared machines
# and in CI. Sanitizer reports must end the process with abort() for AFL to
# count them; leaks are not findings, as the run frees nothing on its
# failure paths. A failed allocation returns null so that the run's own
# checks answer it; the decoder aborts on one, which is then a finding.
# Single allocations over 64 MiB fail; the plain instance's RLIMIT_AS
# (32 MiB) and RLIMIT_DATA (8 MiB) bound the whole process, so that the
# header check's answer to both limits is what guards it.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_QUIET=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=64
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0
# The largest image the header check lets through decodes in about half a
# second under the sanitizers, and the driver converts an input up to five
# times (the reference run, the tool's run, the library's two runs, the
# batch): on two busy cores that is some 3.5 seconds for the slowest inputs
# seen. Anything near the time-out is a hang.
timeout_ms=10000

start_fuzzer() { # name, role (-M or -S), address space limit (MB), data limit (MB), target
  FUZZ_DATA_LIMIT_MB=$4 nice -n 10 afl-fuzz "$2" "$1" -i "$out/seeds" -o "$out" \
    -x "$here/jbig.dict" -m "$3" -t "$timeout_ms" -V "$seconds" -- "$5" >"$out/$1.log" 2>&1 &
  pids+=($!)
}

pids=()
echo "== fuzz: $instances instance(s) for $seconds s, findings in $out"
start_fuzzer main -M none "" "$asan_target/fuzz/unjbig-fuzz"
for ((n = 2; n <= instances; ++n)); do
  if [ "$n" -eq 2 ]; then
    start_fuzzer plain -S 32 8 "$plain_target/fuzz/unjbig-fuzz"
  else
    start_fuzzer "asan$n" -S none "" "$asan_target/fuzz/unjbig-fuzz"
  fi
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done

stat() { # file, key
  sed -n "s/^$2 *: //p" "$1"
}
total_execs=0 total_crashes=0 total_hangs=0
for stats in "$out"/*/fuzzer_stats; do
  name=$(basename "$(dirname "$stats")")
  printf '%-6s %6ss  %10s execs  %8s/s  %5s/%s edges  %5s queue  %s crashes  %s hangs\n' \
    "$name" "$(stat "$stats" run_time)" "$(stat "$stats" execs_done)" \
    "$(stat "$stats" execs_per_sec)" "$(stat "$stats" edges_found)" \
    "$(stat "$stats" total_edges)" "$(stat "$stats" corpus_count)" \
    "$(stat "$stats" saved_crashes)" "$(stat "$stats" saved_hangs)"
  total_execs=$((total_execs + $(stat "$stats" execs_done)))
  total_crashes=$((total_crashes + $(stat "$stats" saved_crashes)))
  total_hangs=$((total_hangs + $(stat "$stats" saved_hangs)))
done
echo "total: $total_execs execs, $total_crashes crashes, $total_hangs hangs"

for finding in "$out"/*/crashes/id* "$out"/*/hangs/id*; do
  [ -e "$finding" ] && echo "finding: $finding"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: afl-fuzz failed; its log:" >&2
  tail -n 20 "$out"/*.log >&2
  exit 1
fi
[ "$total_crashes" -eq 0 ] && [ "$total_hangs" -eq 0 ]
