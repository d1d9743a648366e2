// The command line, run against the built binary: every case checks the
// exact standard output, standard error, exit status and which files exist.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Makes a few sample images once, then runs the tool on copies of them, one run in a fresh scratch
// directory for each table row. A row refers to an image by enum value, and expected_bytes turns
// that value into the bytes to compare. The first suite covers ways of giving input, output,
// options and values; the second repeats usage errors with the named files already in place and
// checks that their contents survive. Messages are compared whole, so a changed space or line end
// in the tool fails the rows that expect it.
const std::string usage = "unjbig:  See man page for details.";
// Expected on standard error for a conversion that succeeds. Header reports and refused runs
// expect it to be missing, so it also tells the two modes apart.
const std::string pbm_note = "unjbig: WRITING PBM FILE\n";

// Two different single-plane images, so that a case shows which one it
// converted, and a two-plane image whose planes differ.
struct sample_set {
    // Holds in.jbg and two.jbg, which the tests copy from; the tool itself is run elsewhere.
    std::string dir;
    // The PBM strings are expected output. b_jbg is kept in memory because it is fed through
    // standard input, while the other coded images are files.
    std::string a_pbm, b_pbm, plane0_pbm, plane1_pbm, b_jbg;
};

// The set is built by the first call and later calls return the same object, so the encoding is
// done once per process. Later cases copy from its directory, so nothing may change the files
// there.
const sample_set& samples()
{
    static const sample_set set = [] {
        sample_set s;
        s.dir = scratch_directory();
        // In packed rows 45 pixels take five whole bytes and five bits of a sixth, while 16 pixels
        // fill two bytes exactly, so one image has padding at the end of its rows and the other
        // has none.
        bitmap_image a = test_bitmap(45, 17, 1);
        bitmap_image b = test_bitmap(16, 9, 2);
        s.a_pbm = to_pbm(a);
        s.b_pbm = to_pbm(b);
        s.b_jbg = encode(s.b_pbm);
        write_file(s.dir + "/in.jbg", encode(s.a_pbm));
        // Values 0..3 as plain binary: plane 0 holds the high bit.
        gray_image two {20, 6, 3, {}};
        // The two planes expected from the gray image, filled pixel by pixel alongside it.
        bitmap_image high {20, 6, {}}, low {20, 6, {}};
        for (unsigned i = 0; i < 120; ++i) {
            // i / 20 is the row number. Without it the rows would be identical, because 20 * 7 =
            // 140 is a multiple of 4. With it row 0 starts 0, 3, 2, 1 and row 1 starts 1, 0, 3, 2.
            std::uint32_t value = (i * 7 + i / 20) % 4;
            two.samples.push_back(value);
            // The value 2 gives 1 here and 0 in low, and the value 1 the reverse, so a run that
            // picks the wrong plane yields different bytes.
            high.pixels.push_back(static_cast<unsigned char>(value >> 1));
            low.pixels.push_back(static_cast<unsigned char>(value & 1));
        }
        // The -b goes with the plain binary split above. In a Gray code the value 2 would be
        // written 11, and low would no longer match plane 1.
        write_file(s.dir + "/two.jbg", encode(to_pgm(two), {"-b"}));
        s.plane0_pbm = to_pbm(high);
        s.plane1_pbm = to_pbm(low);
        return s;
    }();
    return set;
}

// What standard input holds: nothing, image b, a terminal, or the test's
// directory opened for reading.
enum class feed { nothing, image_b, terminal, directory };
// Used for standard output and for file contents alike. The value report stands for a header
// report, which has no stored bytes to compare.
enum class expect_out { nothing, a, b, plane0, plane1, report };

// Rows fill these fields by position, so a field added or moved here must be added or moved in the
// table too.
struct cli_case {
    // Becomes part of the test's name, so it must be unique in the table and made of characters
    // googletest accepts there, which rules out spaces and dashes.
    const char* name;
    std::vector<std::string> arguments;
    feed input;
    int status;
    expect_out out;
    // The whole of standard error; an empty string demands that nothing was written.
    std::string err;
    // Files after the run: name and expected content (a, b or "" for
    // empty); names listed in absent must not exist.
    std::vector<std::pair<std::string, expect_out>> files;
    // A file named in neither list is not looked at, so a row about an output that must not appear
    // has to list it here.
    std::vector<std::string> absent;
};

// Both nothing and report fall to the default and give an empty string. For nothing that is the
// expected content; report must be handled by the caller before it gets here.
std::string expected_bytes(expect_out what)
{
    const sample_set& s = samples();
    switch (what) {
    case expect_out::a: return s.a_pbm;
    case expect_out::b: return s.b_pbm;
    case expect_out::plane0: return s.plane0_pbm;
    case expect_out::plane1: return s.plane1_pbm;
    default: return "";
    }
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// cli_case. Without it a failure would print the row as raw bytes.
void PrintTo(const cli_case& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLine : public testing::TestWithParam<cli_case> {};

TEST_P(CommandLine, ExactOutcome)
{
    const cli_case& c = GetParam();
    const sample_set& s = samples();
    // Many rows write the same out.pbm, so a shared directory would let one row's output break
    // another's check for absent files.
    std::string dir = scratch_directory();
    // Both inputs are put in place for every row, whichever it names.
    for (const char* name : {"in.jbg", "two.jbg"})
        write_file(dir + "/" + name, read_file(s.dir + "/" + name));

    // Rows use relative names and the checks below look for them under dir, so the tool has to run
    // there.
    run_options options;
    options.directory = dir;
    // For feed::nothing none of these branches applies and the default options stand.
    if (c.input == feed::image_b)
        options.input = s.b_jbg;
    if (c.input == feed::terminal) {
        options.stdin_on_terminal = true;
        options.timeout_seconds = 10; // it must not wait for typing
    }
    if (c.input == feed::directory)
        options.stdin_path = dir;
    run_result result = run_unjbig(c.arguments, options);

    // A hang or a crash is reported as such, beside the status. These checks do not stop the test,
    // so differences in the output still show.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the report is not compared.
    if (c.out == expect_out::report)
        EXPECT_EQ(result.out.rfind("Decomposition of BIH:\n", 0), 0u) << result.out;
    else
        EXPECT_EQ(result.out, expected_bytes(c.out));
    for (const auto& [name, content] : c.files) {
        // Ends the test at the first missing file, before its content is read; later files and the
        // absent list are then not checked.
        ASSERT_TRUE(file_exists(dir + "/" + name)) << name;
        // With o::nothing the file must exist and be empty, as when the output was opened and the
        // conversion then failed.
        EXPECT_EQ(read_file(dir + "/" + name), expected_bytes(content)) << name;
    }
    for (const auto& name : c.absent)
        EXPECT_FALSE(file_exists(dir + "/" + name)) << name;
}

using o = expect_out;

// The name is expected just as it was given. Rows also use this message to show which argument
// became the input: after -xy 10 20 it names 20, so x took 10 and y took nothing.
std::string missing_input(const std::string& name)
{
    return "Can't open input file '" + name + "': No such file or directory\n";
}

// For standard input the rows pass <stdin>, the name the tool shows in place of a path.
std::string directory_input(const std::string& name)
{
    return "Can't open input file '" + name + "': Is a directory\n";
}

// The decimal text of a number one step past a bound of long: the bounds
// end in 7 and 8, so the last digit steps without a carry.
std::string past(long bound)
{
    // The step is made on the text because adding 1 to LONG_MAX would overflow.
    std::string text = std::to_string(bound);
    // With a 64-bit long, 9223372036854775807 becomes 9223372036854775808, and
    // -9223372036854775808 becomes -9223372036854775809. The sign is a separate character, so
    // raising the last digit moves a negative bound further down.
    ++text.back();
    return text;
}

// The number is how many planes the image has, not the plane asked for. Planes count from 0, so -p
// 2 on two.jbg is already out of range.
const std::string one_plane = "unjbig: Image has only 1 planes!\n";
const std::string two_planes = "unjbig: Image has only 2 planes!\n";
const std::string from_terminal =
    "unjbig: will not read a JBIG image from a terminal; give a file or a pipe "
    "(see 'unjbig --help')\n";

// Neighbouring rows often differ in one detail and must be kept as pairs: -dp reports, while in
// -pd the d is ignored. The large plane numbers are chosen by what a 32-bit int would make of
// them: 4294967297 is 2^32 + 1 and would become plane 1, which two.jbg has, and 2147483648 would
// become negative, which means no plane choice. Both would then convert instead of ending in the
// usage message.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::Values(
    // File positions, standard input and output.
    cli_case{"NoArgumentsPipe", {}, feed::image_b, 0, o::b, pbm_note, {}, {}},
    cli_case{"InputFileToStdout", {"in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"InputAndOutputFiles", {"in.jbg", "out.pbm"}, feed::nothing, 0, o::nothing, pbm_note, {{"out.pbm", o::a}}, {}},
    cli_case{"DashTakesInputPosition", {"-", "out.pbm"}, feed::image_b, 0, o::nothing, pbm_note, {{"out.pbm", o::b}}, {}},
    cli_case{"DashAfterInputIgnored", {"in.jbg", "-"}, feed::nothing, 0, o::a, pbm_note, {}, {"-"}},
    cli_case{"DashAfterBothIgnored", {"in.jbg", "out.pbm", "-"}, feed::nothing, 0, o::nothing, pbm_note, {{"out.pbm", o::a}}, {"-"}},
    cli_case{"DashAfterOptionsEndedIsThirdFile", {"--", "in.jbg", "out.pbm", "-"}, feed::nothing, 1, o::nothing, usage, {}, {"out.pbm", "-"}},
    cli_case{"DashAsOutputAfterOptionsEnded", {"--", "in.jbg", "-"}, feed::nothing, 0, o::nothing, pbm_note, {{"-", o::a}}, {}},
    cli_case{"ThirdFileIsUsageErrorBeforeOutputOpened", {"in.jbg", "out.pbm", "extra"}, feed::nothing, 1, o::nothing, usage, {}, {"out.pbm", "extra"}},
    cli_case{"ValueAfterOutputIsNotAnOption", {"in.jbg", "out.pbm", "-x", "-h"}, feed::nothing, 0, o::nothing, pbm_note, {{"out.pbm", o::a}}, {}},
    cli_case{"DoubleDashMakesOptionAFileName", {"--", "-x"}, feed::nothing, 1, o::nothing, missing_input("-x"), {}, {}},
    // The header report and where -d stands.
    cli_case{"ReportDoesNotCreateOutput", {"-d", "in.jbg", "out.pbm"}, feed::nothing, 0, o::report, "", {}, {"out.pbm"}},
    cli_case{"DAfterInputConverts", {"in.jbg", "-d"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"DWithoutFileConverts", {"-d"}, feed::image_b, 0, o::b, pbm_note, {}, {}},
    cli_case{"DThenDashConverts", {"-d", "-"}, feed::image_b, 0, o::b, pbm_note, {}, {}},
    cli_case{"DThenDashThenOutputConverts", {"-d", "-", "out.pbm"}, feed::image_b, 0, o::nothing, pbm_note, {{"out.pbm", o::b}}, {}},
    cli_case{"DThenDashAfterDoubleDashReports", {"-d", "--", "-"}, feed::image_b, 0, o::report, "", {}, {}},
    cli_case{"DBeforeValueLetterReports", {"-dp", "3", "in.jbg"}, feed::nothing, 0, o::report, "", {}, {}},
    cli_case{"DAfterValueLetterIgnored", {"-pd", "3", "in.jbg"}, feed::nothing, 1, o::nothing, one_plane, {}, {}},
    // Option letters and values.
    cli_case{"UpperCaseLetters", {"-B", "-X", "100", "-Y", "100", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"LettersAfterDoubleDashStillAct", {"--b", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"ValueLetterTakesWholeNextArgument", {"-xy", "10", "20"}, feed::nothing, 1, o::nothing, missing_input("20"), {}, {}},
    cli_case{"LettersAfterValueLetterIgnored", {"-xb", "100", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"ValueMayLookLikeAnOption", {"-p", "-1", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"NonNumericLimitIsZero", {"-x", "abc", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"NegativeLimitIsNoLimit", {"-x", "-1", "-y", "-1", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    // Values are read as atoi and atol read them, within their range:
    // beyond it a value would wrap to another plane or limit.
    cli_case{"PlaneValueAfterBlanksAndSign", {"-p", " +1st", "two.jbg"}, feed::nothing, 0, o::plane1, pbm_note, {}, {}},
    cli_case{"PlaneValueWithLeadingZeros", {"-p", "000000000000000000001", "two.jbg"}, feed::nothing, 0, o::plane1, pbm_note, {}, {}},
    cli_case{"LargestPlane", {"-p", "2147483647", "two.jbg"}, feed::nothing, 1, o::nothing, two_planes, {}, {}},
    cli_case{"SmallestPlaneIsNone", {"-p", "-2147483648", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"PlanePastIntWouldWrapToAPlane", {"-p", "4294967297", "two.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"PlanePastIntWouldWrapToNone", {"-p", "2147483648", "two.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"PlaneBelowInt", {"-p", "-2147483649", "two.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"LargestLimits", {"-x", std::to_string(LONG_MAX), "-y", std::to_string(LONG_MAX), "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"SmallestLimitsAreNone", {"-x", std::to_string(LONG_MIN), "-y", std::to_string(LONG_MIN), "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"WidthPastLong", {"-x", past(LONG_MAX), "in.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"WidthBelowLong", {"-x", past(LONG_MIN), "in.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"HeightPastLong", {"-y", past(LONG_MAX), "in.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"HeightFarPastLongWithText", {"-y", "123456789012345678901234567890px", "in.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    // Usage errors.
    cli_case{"UnknownLetter", {"-h"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"UnknownLetterAfterGoodOnes", {"-bq", "in.jbg"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"ValueLetterLast", {"-bx"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    cli_case{"ValueLetterAlone", {"in.jbg", "-p"}, feed::nothing, 1, o::nothing, usage, {}, {}},
    // A terminal as standard input: refused at once where it would be
    // read, after any usage error and before the output is opened.
    cli_case{"TerminalNoArguments", {}, feed::terminal, 1, o::nothing, from_terminal, {}, {}},
    cli_case{"TerminalDash", {"-", "out.pbm"}, feed::terminal, 1, o::nothing, from_terminal, {}, {"out.pbm"}},
    cli_case{"TerminalWithD", {"-d"}, feed::terminal, 1, o::nothing, from_terminal, {}, {}},
    cli_case{"TerminalForReport", {"-d", "--", "-"}, feed::terminal, 1, o::nothing, from_terminal, {}, {}},
    cli_case{"TerminalUsageErrorFirst", {"-h"}, feed::terminal, 1, o::nothing, usage, {}, {}},
    cli_case{"TerminalThirdFileFirst", {"-", "out.pbm", "extra"}, feed::terminal, 1, o::nothing, usage, {}, {"out.pbm"}},
    cli_case{"TerminalUnusedWithInputFile", {"in.jbg", "out.pbm"}, feed::terminal, 0, o::nothing, pbm_note, {{"out.pbm", o::a}}, {}},
    cli_case{"TerminalUnusedForReport", {"-d", "in.jbg"}, feed::terminal, 0, o::report, "", {}, {}},
    // Plane choice.
    cli_case{"PlaneZeroOfTwo", {"-P", "0", "two.jbg"}, feed::nothing, 0, o::plane0, pbm_note, {}, {}},
    cli_case{"PlaneOneOfTwo", {"-p", "1", "two.jbg"}, feed::nothing, 0, o::plane1, pbm_note, {}, {}},
    cli_case{"PlaneTwoOfTwo", {"-p", "2", "two.jbg"}, feed::nothing, 1, o::nothing, two_planes, {}, {}},
    cli_case{"PlaneZeroOfOne", {"-p", "0", "in.jbg"}, feed::nothing, 0, o::a, pbm_note, {}, {}},
    cli_case{"PlaneThreeOfOne", {"-p", "3", "in.jbg"}, feed::nothing, 1, o::nothing, one_plane, {}, {}},
    cli_case{"PlaneAboveRangeLeavesEmptyOutput", {"-p", "3", "in.jbg", "out.pbm"}, feed::nothing, 1, o::nothing, one_plane, {{"out.pbm", o::nothing}}, {}},
    // Open failures.
    cli_case{"MissingInput", {"nothing.jbg"}, feed::nothing, 1, o::nothing, missing_input("nothing.jbg"), {}, {}},
    cli_case{"OutputInMissingDirectory", {"in.jbg", "no/out.pbm"}, feed::nothing, 1, o::nothing, "Can't open output file 'no/out.pbm': No such file or directory\n", {}, {}},
    cli_case{"EmptyInput", {}, feed::nothing, 1, o::nothing, "unjbig: Problem with input file '<stdin>': Unexpected end of input data stream\n", {}, {}},
    // A directory opens for reading but holds no image: refused as it is
    // opened, in every mode, before the output is.
    cli_case{"DirectoryInput", {"."}, feed::nothing, 1, o::nothing, directory_input("."), {}, {}},
    cli_case{"DirectoryInputWithOutput", {".", "out.pbm"}, feed::nothing, 1, o::nothing, directory_input("."), {}, {"out.pbm"}},
    cli_case{"DirectoryInputReport", {"-d", "."}, feed::nothing, 1, o::nothing, directory_input("."), {}, {}},
    cli_case{"DirectoryInputBeforeUsageError", {".", "out.pbm", "-h"}, feed::nothing, 1, o::nothing, directory_input("."), {}, {"out.pbm"}},
    cli_case{"DirectoryOnStandardInput", {}, feed::directory, 1, o::nothing, directory_input("<stdin>"), {}, {}},
    cli_case{"DirectoryOnStandardInputWithOutput", {"-", "out.pbm"}, feed::directory, 1, o::nothing, directory_input("<stdin>"), {}, {"out.pbm"}},
    cli_case{"DirectoryOnStandardInputReport", {"-d", "--", "-"}, feed::directory, 1, o::nothing, directory_input("<stdin>"), {}, {}}
), [](const testing::TestParamInfo<cli_case>& info) { return std::string(info.param.name); });

// A usage error anywhere on the command line leaves every file it names as
// it was, the would-be output included.
struct untouched_case {
    const char* name;
    // Must contain a usage error, since the test expects the same status and message from each
    // row.
    std::vector<std::string> arguments;
};

void PrintTo(const untouched_case& c, std::ostream* os)
{
    *os << c.name;
}

// Separate from CommandLine because there the output does not exist before the run, so a file that
// was opened and emptied could not be told by lost contents.
class UsageErrorTouchesNoFile : public testing::TestWithParam<untouched_case> {};

TEST_P(UsageErrorTouchesNoFile, FilesKeepTheirBytes)
{
    const sample_set& s = samples();
    std::string dir = scratch_directory();
    // keep.pbm and p2.jbg stand where the output would go. Both hold image b in some form, while
    // page.jbg and p1.jbg hold image a, so a conversion onto either would change its bytes. The
    // expected bytes stay in memory, out of the tool's reach.
    const std::vector<std::pair<std::string, std::string>> files {
        {"p1.jbg", read_file(s.dir + "/in.jbg")},
        {"p2.jbg", s.b_jbg},
        {"p3.jbg", read_file(s.dir + "/two.jbg")},
        {"page.jbg", read_file(s.dir + "/in.jbg")},
        {"keep.pbm", s.b_pbm},
    };
    for (const auto& [name, bytes] : files)
        write_file(dir + "/" + name, bytes);

    // Standard input is left at its default, as for feed::nothing. The row that reads from - must
    // still end in the usage message, not in the one for empty input.
    run_options options;
    options.directory = dir;
    run_result result = run_unjbig(GetParam().arguments, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage);
    // Opening the output for writing would already empty it, so this also catches a run that fails
    // before writing a byte.
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(read_file(dir + "/" + name), bytes) << name;
}

// The error stands before the file names in some rows and after them in others. The latter pass
// only if the output is opened after the whole command line has been checked. In GlobOfThree the
// second name would be the output, as when a shell expands a pattern to three images. 4294967299
// is 2^32 + 3, which would wrap to plane 3 in a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Table, UsageErrorTouchesNoFile, testing::Values(
    untouched_case{"GlobOfThree", {"p1.jbg", "p2.jbg", "p3.jbg"}},
    untouched_case{"UnknownLetterLast", {"page.jbg", "keep.pbm", "-h"}},
    untouched_case{"ValueLetterWithoutValue", {"page.jbg", "keep.pbm", "-bp"}},
    untouched_case{"DashAsThirdFileAfterOptionsEnded", {"page.jbg", "--", "keep.pbm", "-"}},
    untouched_case{"StdinThenOutputThenThirdFile", {"-", "keep.pbm", "p1.jbg"}},
    untouched_case{"PlanePastIntAfterOutput", {"page.jbg", "keep.pbm", "-p", "4294967299"}},
    untouched_case{"PlanePastIntBeforeFiles", {"-p", "2147483648", "p3.jbg", "keep.pbm"}},
    untouched_case{"WidthPastLongBeforeFiles", {"-bx", "99999999999999999999", "page.jbg", "keep.pbm"}},
    untouched_case{"HeightPastLongAfterOutput", {"page.jbg", "keep.pbm", "-y", "-99999999999999999999"}}
), [](const testing::TestParamInfo<untouched_case>& info) { return std::string(info.param.name); });

}
