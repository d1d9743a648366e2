#!/bin/sh
# The README's patterns for converting a tree of files, run as shown on a
# small tree: good images in several spellings and folders, a damaged one,
# a cut one and a file to leave alone. xargs and parallel: one run per
# file on all cores; machines: one batch (--output-dir) per machine of a
# GNU parallel --sshlogin list, here this machine alone (-S :).
#   batch_test.sh xargs|parallel|machines SOURCE_DIR UNJBIG MAKE_FIXTURE
set -eu
mode=$1
source_dir=$2
unjbig=$3
make_fixture=$4

case $mode in
xargs) script=$source_dir/examples/convert_tree.sh ;;
parallel | machines)
  script=$source_dir/examples/convert_tree_parallel.sh
  [ "$mode" = parallel ] || script=$source_dir/examples/convert_on_machines.sh
  if ! command -v parallel >/dev/null; then
    echo "GNU parallel is not installed"
    exit 77
  fi
  ;;
*) echo "usage: batch_test.sh xargs|parallel|machines SOURCE_DIR UNJBIG MAKE_FIXTURE" >&2; exit 2 ;;
esac

failed=0
fail() {
  echo "$*"
  failed=1
}

# The README shows the script as it is.
awk 'FNR == NR { script = script $0 "\n"; next } { readme = readme $0 "\n" }
     END { exit index(readme, script) ? 0 : 1 }' "$script" "$source_dir/README.md" ||
  fail "README.md does not show $(basename "$script") verbatim"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p images "scans/sub folder" scans/deeper/still
printf 'P4\n12 3\n\377\360\000\000\252\240' >images/page.pbm
printf 'P4\n9 2\n\125\000\377\200' >images/narrow.pbm
printf 'P5\n4 2\n3\n\000\001\002\003\003\002\001\000' >images/gray.pgm
"$make_fixture" images/page.pbm scans/page.jbg
"$make_fixture" -d 1 images/narrow.pbm "scans/sub folder/narrow page.JBIG"
"$make_fixture" images/gray.pgm scans/deeper/still/gray.bie
head -c 25 scans/page.jbg >"scans/sub folder/cut.jbg"
printf 'not a JBIG image, just text' >scans/deeper/damaged.Jbg
echo "a note" >scans/notes.txt

# Only the tool under test on the PATH, as a user would have it installed.
mkdir bin
ln -s "$unjbig" bin/unjbig

if [ "$mode" = machines ]; then
  status=0
  PATH="$work/bin:$PATH" sh "$script" : scans out 2>stderr.txt || status=$?
  [ "$status" -eq 1 ] || fail "exit status $status, want 1 (one batch with failures)"
  for pair in "page.pbm images/page.pbm" "narrow page.pbm images/narrow.pbm" \
      "gray.pgm images/gray.pgm"; do
    cmp -s "out/${pair% *}" "${pair##* }" || fail "out/${pair% *} differs from ${pair##* }"
  done
  left=$(ls -A out | LC_ALL=C sort | paste -sd '|')
  [ "$left" = "gray.pgm|narrow page.pbm|page.pbm" ] || fail "out/ holds: $left"
  for name in "scans/sub folder/cut.jbg" scans/deeper/damaged.Jbg; do
    grep -q "^unjbig: Problem with input file '$name': " stderr.txt ||
      fail "no message for $name on stderr: $(cat stderr.txt)"
  done
  grep -q "^unjbig: 3 of 5 images converted, 2 failed$" stderr.txt ||
    fail "no summary on stderr: $(cat stderr.txt)"
  exit $failed
fi

status=0
PATH="$work/bin:$PATH" sh "$script" scans 2>stderr.txt || status=$?

[ "$status" -eq 1 ] || fail "exit status $status, want 1"
printf '%s\n' "scans/deeper/damaged.Jbg" "scans/sub folder/cut.jbg" >want-failed.txt
LC_ALL=C sort failed.txt | cmp -s - want-failed.txt ||
  fail "failed.txt: $(cat failed.txt)"
for pair in "page.pnm images/page.pbm" "sub folder/narrow page.pnm images/narrow.pbm" \
    "deeper/still/gray.pnm images/gray.pgm"; do
  output=scans/${pair% *}
  cmp -s "$output" "${pair##* }" || fail "$output differs from ${pair##* }"
done
for left in "scans/sub folder/cut.pnm" scans/deeper/damaged.pnm scans/notes.pnm; do
  [ ! -e "$left" ] || fail "$left should not exist"
done
for name in "scans/sub folder/cut.jbg" scans/deeper/damaged.Jbg; do
  grep -q "^unjbig: Problem with input file '$name': " stderr.txt ||
    fail "no message for $name on stderr: $(cat stderr.txt)"
done
if [ "$mode" = parallel ]; then
  # A header, then one line per file; column 7 holds its exit status.
  jobs=$(awk -F '\t' 'NR > 1' jobs.log | wc -l)
  failures=$(awk -F '\t' 'NR > 1 && $7 != 0' jobs.log | wc -l)
  [ "$jobs" -eq 5 ] && [ "$failures" -eq 2 ] ||
    fail "jobs.log: $jobs jobs, $failures failed, want 5 and 2: $(cat jobs.log)"
fi

# Once the failed files are gone, a run succeeds and lists nothing.
rm "scans/sub folder/cut.jbg" scans/deeper/damaged.Jbg
PATH="$work/bin:$PATH" sh "$script" scans || fail "a run with no bad file failed"
[ ! -s failed.txt ] || fail "failed.txt after a clean run: $(cat failed.txt)"

exit $failed
