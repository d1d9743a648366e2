// The -d report, checked byte for byte against headers built field by field.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs unjbig with -d on chosen headers and compares what it prints, byte for byte, with text put
// together from the same numbers. One table pairs input bytes with the expected text, and its rows
// are run twice, over standard input and from a file. A second table lists command lines and says
// for each whether it reports or converts. Both tables feed parameterized tests that take their
// names from the rows. The remaining tests cover a header made by the encoder, and runs that
// convert into a file, fail on a missing plane or cannot open their input.
struct report_case {
    const char* name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of report_case. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const report_case& row, std::ostream* out)
{
    *out << row.name;
}

// The report of a header that only varies in its order and options bytes:
// DL 0, D 0, P 1, XD 10, YD 20, L0 5.
std::string flag_report(const char* order_line, const char* options_line)
{
    // The stripe line is fixed because YD 20 over L0 5 with D 0 gives 4. Both arguments must bring
    // their own newline; the one added after options_line makes the blank line before the summary.
    return std::string("Decomposition of BIH:\n\n"
                       "  DL = 0\n  D  = 0\n  P  = 1\n  -  = 0\n"
                       "  XD = 10\n  YD = 20\n  L0 = 5\n  MX = 0\n  MY = 0\n") +
           order_line + options_line + "\n  4 stripes, 0 layers, 1 planes\n\n";
}

// Counterpart of flag_report: the sizes here and the text there must change together, or every row
// built from the pair fails.
std::string flag_header(int order, int options)
{
    return make_header(0, 0, 1, 10, 20, 5, 0, 0, order, options);
}

// The report of a header that only varies in D, DL, YD and L0 (P 1,
// XD 64, MX and MY 0, no flags); the lines that vary are given whole.
std::string layout_report(const char* dl_d_lines, const char* yd_l0_lines,
                          const char* summary_line)
{
    // The leading std::string makes each + a string concatenation, since two char pointers cannot
    // be added. summary_line ends in its own newline, so the one added here is the blank line that
    // closes a report.
    return std::string("Decomposition of BIH:\n\n") + dl_d_lines +
           "  P  = 1\n  -  = 0\n  XD = 64\n" + yd_l0_lines +
           "  MX = 0\n  MY = 0\n  order   = 0 \n  options = 0 \n\n" +
           summary_line + "\n";
}

// Sets the byte that the report prints on its "-" line, between P and XD. The header is taken by
// value, so the caller's copy keeps its old byte.
std::string with_reserved_byte(std::string header, char value)
{
    header[3] = value;
    return header;
}

// One byte short of a whole header, the closest length that is still refused. The tests expect
// this message on standard output with status 0, so it sits in the expected column like any other
// report.
const char* const short_header_19 =
    "Input file is 19 < 20 bytes long and does therefore not contain an "
    "intact BIE header!\n";

// Stripes follow from YD halved D times, rounding up, then divided by L0, rounding up again. For
// YD 1001, D 3, L0 35 that is 126 rows and 4 stripes; with L0 1 the first rounding shows, as 1000
// rows give 125 stripes and 1001 give 126. For D of 32 or more a nonzero YD counts as a single
// row, and L0 0 is reported as 0 stripes.
std::vector<report_case> report_cases()
{
    // Same fields as flag_header(0, 0), so the row that appends bytes to it can expect the plain
    // flag_report text. The short inputs are cut from its front.
    std::string header = make_header(0, 0, 1, 10, 20, 5);
    std::string undecodable(200, '\xff');
    // Each flag name is printed after a space of its own, following the number and one space. That
    // is why a value of 0 leaves a trailing space in the expected line and a set bit has two
    // spaces before the first name. Names must be unique across the rows and use only letters,
    // digits and underscores, because they become test names.
    return {
        // Order and option bits, each alone, then together.
        {"no_flags", flag_header(0, 0),
         flag_report("  order   = 0 \n", "  options = 0 \n")},
        {"hitolo_lrltwo", flag_header(0x08, 0x40),
         flag_report("  order   = 8  HITOLO\n", "  options = 64  LRLTWO\n")},
        {"seq_vlength", flag_header(0x04, 0x20),
         flag_report("  order   = 4  SEQ\n", "  options = 32  VLENGTH\n")},
        {"ileave_tpdon", flag_header(0x02, 0x10),
         flag_report("  order   = 2  ILEAVE\n", "  options = 16  TPDON\n")},
        {"smid_tpbon", flag_header(0x01, 0x08),
         flag_report("  order   = 1  SMID\n", "  options = 8  TPBON\n")},
        {"order_bit_16_dpon", flag_header(0x10, 0x04),
         flag_report("  order   = 16  other\n", "  options = 4  DPON\n")},
        {"order_bit_128_dppriv", flag_header(0x80, 0x02),
         flag_report("  order   = 128  other\n", "  options = 2  DPPRIV\n")},
        {"dplast", flag_header(0, 0x01),
         flag_report("  order   = 0 \n", "  options = 1  DPLAST\n")},
        {"options_bit_128", flag_header(0, 0x80),
         flag_report("  order   = 0 \n", "  options = 128  other\n")},
        {"hitolo_and_seq", flag_header(12, 0),
         flag_report("  order   = 12  HITOLO SEQ\n", "  options = 0 \n")},
        {"all_high_order_bits", flag_header(0xf0, 0),
         flag_report("  order   = 240  other\n", "  options = 0 \n")},
        {"all_named_bits", flag_header(0x0f, 0x7f),
         flag_report("  order   = 15  HITOLO SEQ ILEAVE SMID\n",
                     "  options = 127  LRLTWO VLENGTH TPDON TPBON DPON DPPRIV "
                     "DPLAST\n")},
        {"every_bit", flag_header(0xff, 0xff),
         flag_report("  order   = 255  HITOLO SEQ ILEAVE SMID other\n",
                     "  options = 255  LRLTWO VLENGTH TPDON TPBON DPON DPPRIV "
                     "DPLAST other\n")},

        // Every field distinct, bytes above 127 and 4-byte fields with the
        // top bit set, all printed unsigned.
        {"every_field",
         with_reserved_byte(make_header(200, 201, 255, 0xffffffff, 0x80000001,
                                        0x01020304, 127, 255, 0, 0),
                            '\xfe'),
         "Decomposition of BIH:\n\n"
         "  DL = 200\n  D  = 201\n  P  = 255\n  -  = 254\n"
         "  XD = 4294967295\n  YD = 2147483649\n  L0 = 16909060\n"
         "  MX = 127\n  MY = 255\n"
         "  order   = 0 \n  options = 0 \n\n"
         "  1 stripes, 1 layers, 255 planes\n\n"},

        // Stripes at the lowest resolution, rounded up twice.
        {"yd_1000_d3_l0_35", make_header(0, 3, 1, 64, 1000, 35),
         layout_report("  DL = 0\n  D  = 3\n", "  YD = 1000\n  L0 = 35\n",
                       "  4 stripes, 3 layers, 1 planes\n")},
        {"yd_1001_d3_l0_35", make_header(0, 3, 1, 64, 1001, 35),
         layout_report("  DL = 0\n  D  = 3\n", "  YD = 1001\n  L0 = 35\n",
                       "  4 stripes, 3 layers, 1 planes\n")},
        {"yd_1000_d3_l0_1", make_header(0, 3, 1, 64, 1000, 1),
         layout_report("  DL = 0\n  D  = 3\n", "  YD = 1000\n  L0 = 1\n",
                       "  125 stripes, 3 layers, 1 planes\n")},
        {"yd_1001_d3_l0_1", make_header(0, 3, 1, 64, 1001, 1),
         layout_report("  DL = 0\n  D  = 3\n", "  YD = 1001\n  L0 = 1\n",
                       "  126 stripes, 3 layers, 1 planes\n")},
        {"largest_yd", make_header(0, 0, 1, 64, 4294967295u, 128),
         layout_report("  DL = 0\n  D  = 0\n", "  YD = 4294967295\n  L0 = 128\n",
                       "  33554432 stripes, 0 layers, 1 planes\n")},
        {"largest_yd_d31", make_header(0, 31, 1, 64, 4294967295u, 1),
         layout_report("  DL = 0\n  D  = 31\n", "  YD = 4294967295\n  L0 = 1\n",
                       "  2 stripes, 31 layers, 1 planes\n")},
        {"stripe_exactly_full", make_header(1, 2, 1, 64, 96, 24),
         layout_report("  DL = 1\n  D  = 2\n", "  YD = 96\n  L0 = 24\n",
                       "  1 stripes, 1 layers, 1 planes\n")},

        // Layers are D - DL, negative when DL exceeds D.
        {"negative_layers", make_header(2, 0, 1, 64, 10, 10),
         layout_report("  DL = 2\n  D  = 0\n", "  YD = 10\n  L0 = 10\n",
                       "  1 stripes, -2 layers, 1 planes\n")},

        // Headers that would divide by zero or shift past 32 bits.
        {"l0_zero", make_header(0, 3, 1, 64, 1000, 0),
         layout_report("  DL = 0\n  D  = 3\n", "  YD = 1000\n  L0 = 0\n",
                       "  0 stripes, 3 layers, 1 planes\n")},
        {"d_32", make_header(0, 32, 1, 64, 4294967295u, 1),
         layout_report("  DL = 0\n  D  = 32\n", "  YD = 4294967295\n  L0 = 1\n",
                       "  1 stripes, 32 layers, 1 planes\n")},
        {"d_40", make_header(0, 40, 1, 64, 1000, 35),
         layout_report("  DL = 0\n  D  = 40\n", "  YD = 1000\n  L0 = 35\n",
                       "  1 stripes, 40 layers, 1 planes\n")},
        {"d_40_no_rows", make_header(0, 40, 1, 64, 0, 35),
         layout_report("  DL = 0\n  D  = 40\n", "  YD = 0\n  L0 = 35\n",
                       "  0 stripes, 40 layers, 1 planes\n")},
        {"d_255_l0_zero", make_header(0, 255, 1, 64, 7, 0),
         layout_report("  DL = 0\n  D  = 255\n", "  YD = 7\n  L0 = 0\n",
                       "  0 stripes, 255 layers, 1 planes\n")},

        // Short inputs.
        {"nineteen_bytes", header.substr(0, 19), short_header_19},
        {"empty", "",
         "Input file is 0 < 20 bytes long and does therefore not contain an "
         "intact BIE header!\n"},
        {"one_byte", header.substr(0, 1),
         "Input file is 1 < 20 bytes long and does therefore not contain an "
         "intact BIE header!\n"},

        // Bytes after the header are never decoded.
        {"undecodable_tail", header + undecodable,
         flag_report("  order   = 0 \n", "  options = 0 \n")},
    };
}

// Carries no state; it only ties the rows to the two tests below, so both ways of reading must
// give identical text.
class HeaderReport : public testing::TestWithParam<report_case> {};

TEST_P(HeaderReport, OnStandardInput)
{
    run_options options;
    options.input = GetParam().input;
    // The "--" is needed: after -d alone a bare "-" leads to a conversion of standard input, as
    // the placement rows further down show.
    run_result result = run_unjbig({"-d", "--", "-"}, options);
    EXPECT_EQ(result.out, GetParam().expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// The same rows through a named file, including the empty one, where the file exists but holds no
// bytes.
TEST_P(HeaderReport, FromFile)
{
    std::string directory = scratch_directory();
    std::string path = directory + "/in.jbg";
    write_file(path, GetParam().input);
    run_result result = run_unjbig({"-d", path});
    EXPECT_EQ(result.out, GetParam().expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// The generator supplies one test per row for each TEST_P of the fixture; the lambda replaces the
// default numeric suffix with the row's name.
INSTANTIATE_TEST_SUITE_P(Headers, HeaderReport, testing::ValuesIn(report_cases()),
                         [](const testing::TestParamInfo<report_case>& info) {
                             return std::string(info.param.name);
                         });

// A header from our encoder reads back with the fields it was given.
TEST(HeaderReportOfEncodedImage, ShowsTheEncoderSettings)
{
    // The 23 rows halve to 12 at the lower resolution, and 12 rows in stripes of 4 make the 3
    // stripes expected below.
    std::string bie = encode(to_pbm(test_bitmap(37, 23)),
                             {"-s", "4", "-d", "1", "-o", "0", "-O", "0"});
    run_options options;
    options.input = bie;
    run_result result = run_unjbig({"-d", "--", "-"}, options);
    EXPECT_EQ(result.out,
              "Decomposition of BIH:\n\n"
              "  DL = 0\n  D  = 1\n  P  = 1\n  -  = 0\n"
              "  XD = 37\n  YD = 23\n  L0 = 4\n  MX = 0\n  MY = 0\n"
              "  order   = 0 \n  options = 0 \n\n"
              "  3 stripes, 1 layers, 1 planes\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Where -d sits on the command line decides whether the report runs.
struct placement_case {
    const char* name;
    // Passed to unjbig unchanged. Relative names resolve in the scratch directory, where in.jbg is
    // written for every row.
    std::vector<std::string> arguments;
    // True expects the report and a silent standard error; false expects the decoded image on
    // standard output and the conversion note.
    bool reports;
    // Only decides whether the encoded image is also supplied on standard input; it does not alter
    // the arguments.
    bool reads_standard_input;
};

// Shows a failing row by its name, as the overload for report_case does.
void PrintTo(const placement_case& row, std::ostream* out)
{
    *out << row.name;
}

// A conversion announces itself on standard error; a report is silent there.
const char* const conversion_note = "unjbig: WRITING PBM FILE\n";

class ReportPlacement : public testing::TestWithParam<placement_case> {};

// One image serves all rows. Encoded with 4-row stripes and no lower resolution, its 23 rows make
// the 6 stripes in the expected report.
TEST_P(ReportPlacement, ReportsOrConverts)
{
    const placement_case& row = GetParam();
    bitmap_image image = test_bitmap(37, 23);
    std::string bie = encode(to_pbm(image), {"-s", "4", "-o", "0", "-O", "0"});
    std::string directory = scratch_directory();
    write_file(directory + "/in.jbg", bie);

    run_options options;
    options.directory = directory;
    if (row.reads_standard_input)
        options.input = bie;
    run_result result = run_unjbig(row.arguments, options);

    // Stops here on failure, so the tool's own message is shown and parse_pbm is not given the
    // output of a failed run.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, row.reports ? "" : conversion_note);
    if (row.reports) {
        EXPECT_EQ(result.out,
                  "Decomposition of BIH:\n\n"
                  "  DL = 0\n  D  = 0\n  P  = 1\n  -  = 0\n"
                  "  XD = 37\n  YD = 23\n  L0 = 4\n  MX = 0\n  MY = 0\n"
                  "  order   = 0 \n  options = 0 \n\n"
                  "  6 stripes, 0 layers, 1 planes\n\n");
    } else {
        // Comparing pixels shows that a real conversion took place. The row with -pd 0 fits here
        // too, since plane 0 of a single-plane image is the whole image.
        EXPECT_EQ(parse_pbm(result.out), image);
    }
    // No run that reports may create the output it was given.
    EXPECT_FALSE(file_exists(directory + "/out.pbm"));
}

// In -dp 3 the d comes first, so the report runs although the image has no plane 3; in -pd the d
// follows a value letter and is ignored. After the input name -d no longer counts as an option,
// and with no input name, or a bare "-" without "--", standard input is converted.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ReportPlacement,
    testing::Values(
        placement_case{"d_before_input", {"-d", "in.jbg"}, true, false},
        placement_case{"upper_case_d", {"-D", "in.jbg"}, true, false},
        placement_case{"d_after_b", {"-bd", "in.jbg"}, true, false},
        placement_case{"d_before_value_letter", {"-dp", "3", "in.jbg"}, true, false},
        placement_case{"d_before_input_and_output", {"-d", "in.jbg", "out.pbm"}, true, false},
        placement_case{"d_then_options_end", {"-d", "--", "in.jbg"}, true, false},
        placement_case{"d_in_options_end", {"--d", "in.jbg"}, true, false},
        placement_case{"d_then_stdin_after_options_end", {"-d", "--", "-"}, true, true},
        placement_case{"d_after_value_letter", {"-pd", "0", "in.jbg"}, false, false},
        placement_case{"d_after_input", {"in.jbg", "-d"}, false, false},
        placement_case{"d_without_input", {"-d"}, false, true},
        placement_case{"d_then_bare_dash", {"-d", "-"}, false, true}),
    [](const testing::TestParamInfo<placement_case>& info) {
        return std::string(info.param.name);
    });

// The output is named after the report would have run: -d - out.pbm
// converts standard input into it.
TEST(ReportPlacement, BareDashInputConvertsIntoOutput)
{
    bitmap_image image = test_bitmap(37, 23);
    // Encoder options are left at their defaults because only the pixels are compared, not a
    // report.
    std::string bie = encode(to_pbm(image));
    std::string directory = scratch_directory();
    run_options options;
    options.directory = directory;
    options.input = bie;
    run_result result = run_unjbig({"-d", "-", "out.pbm"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The image goes to the named file, so standard output has to stay empty while the note still
    // appears on standard error.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, conversion_note);
    EXPECT_EQ(parse_pbm(read_file(directory + "/out.pbm")), image);
}

// With d after the value letter, -pd 3 only chooses a plane, which this
// single-plane image lacks: the run decodes and fails instead of reporting.
TEST(ReportPlacement, IgnoredDLeavesThePlaneChoice)
{
    std::string directory = scratch_directory();
    write_file(directory + "/in.jbg", encode(to_pbm(test_bitmap(37, 23))));
    run_options options;
    options.directory = directory;
    run_result result = run_unjbig({"-pd", "3", "in.jbg"}, options);
    EXPECT_NE(result.status, 0);
    // A report would have left text here and returned 0; the plane error instead shows that the
    // image was decoded.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "unjbig: Image has only 1 planes!\n");
}

// The input is opened before the report runs, so a missing file is the
// usual open failure.
TEST(ReportPlacement, MissingInputFailsToOpen)
{
    // A fresh directory without any input written to it, so the name given below cannot be found.
    std::string directory = scratch_directory();
    run_options options;
    options.directory = directory;
    run_result result = run_unjbig({"-d", "missing.jbg"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Can't open input file 'missing.jbg': No such file or directory\n");
}

}
