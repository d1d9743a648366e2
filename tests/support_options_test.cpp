// The support layer's own arguments: --help, --version, --plain, --quiet,
// and where they stop being recognised.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include "conversion/library/jbig_kit.h"

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The complete message, with no newline at its end; the cases below compare stderr with it
// exactly.
const char* const usage = "unjbig:  See man page for details.";

TEST(help, names_every_option_on_stdout)
{
    run_result result = run_unjbig({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(result.out.rfind("Usage: unjbig ", 0), 0u) << result.out;
    for (const char* option : {"-b", "-d", "-p", "-x", "-y", "--", "-",
                               "--plain", "--quiet", "--help", "--version", "--null",
                               "--jobs=N", "--force"}) {
        // Each option opens a line of its own in the list.
        std::regex line("(^|\n)  " + std::regex_replace(option, std::regex("-"), "\\-") + " ");
        // The pattern wants a line start, two spaces, the option and a space. The closing space
        // keeps "--" from being found in "--plain", and "-" from being found in "-b".
        EXPECT_TRUE(std::regex_search(result.out, line)) << option;
    }
}

TEST(version, names_the_tool_and_the_library_it_was_built_with)
{
    run_result result = run_unjbig({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // JBG_VERSION is fixed when this test is compiled, so the match needs the test and the tool
    // built against the same library header.
    EXPECT_EQ(result.out, std::string("unjbig ") + UNJBIG_VERSION +
                              "\nbuilt with JBIG-KIT " + JBG_VERSION + "\n");
}

TEST(help, fails_when_stdout_cannot_take_it)
{
    for (const char* argument : {"--help", "--version"}) {
        run_options full;
        // /dev/full opens normally and fails writes with ENOSPC. Text held in a buffer meets that
        // error only when it is flushed, so the tool must notice a failure that late to exit with
        // 1.
        full.stdout_path = "/dev/full";
        run_result result = run_unjbig({argument}, full);
        EXPECT_EQ(result.status, 1) << argument;
        EXPECT_EQ(result.err, "unjbig: error writing output: No space left on device\n")
            << argument;
    }
}

struct plain_case {
    const char* name;
    unsigned long maxval; // 1 for a bitmap
    const char* binary_magic;
    const char* plain_magic;
};

// The test framework finds this function by its name and uses it to print the parameter; without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const plain_case& c, std::ostream* os)
{
    *os << c.name;
}

class plain_output : public testing::TestWithParam<plain_case> {};

// Widths over 70 make the plain forms break their lines.
TEST_P(plain_output, holds_the_pixels_of_the_binary_form)
{
    // The width of 83 is also no multiple of 8: a binary PBM row takes 11 bytes with 5 padding
    // bits, which must not turn up as pixels in the plain form.
    const plain_case& c = GetParam();
    std::string bie;
    if (c.maxval == 1)
        bie = encode(to_pbm(test_bitmap(83, 9)));
    else
        bie = encode(to_pgm(test_graymap(83, 9, c.maxval)));
    run_options input;
    input.input = bie;
    run_result binary = run_unjbig({}, input);
    run_result plain = run_unjbig({"--plain"}, input);
    ASSERT_EQ(binary.status, 0) << binary.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(binary.out.substr(0, 3), std::string(c.binary_magic) + "\n");
    EXPECT_EQ(plain.out.substr(0, 3), std::string(c.plain_magic) + "\n");
    if (c.maxval == 1) {
        EXPECT_EQ(parse_pbm(plain.out), parse_pbm(binary.out));
        // The two outputs could agree and both be wrong, so one is also held against the image
        // that was encoded.
        EXPECT_EQ(parse_pbm(plain.out), test_bitmap(83, 9));
    } else {
        EXPECT_EQ(parse_pgm(plain.out), parse_pgm(binary.out));
        EXPECT_EQ(parse_pgm(plain.out), test_graymap(83, 9, c.maxval));
    }
}

// Both gray cases share their magic numbers but not their sample size: above a maxval of 255, the
// binary form stores two bytes for each sample.
INSTANTIATE_TEST_SUITE_P(
    forms, plain_output,
    testing::Values(plain_case {"pbm", 1, "P4", "P1"},
                    plain_case {"pgm", 255, "P5", "P2"},
                    plain_case {"pgm16", 65535, "P5", "P2"}),
    [](const testing::TestParamInfo<plain_case>& info) { return info.param.name; });

TEST(plain_output, applies_to_a_chosen_plane_and_to_files)
{
    std::string dir = scratch_directory();
    // Samples run from 0 to 3, which makes two bit planes.
    gray_image gray = test_graymap(21, 5, 3);
    write_file(dir + "/in.jbg", encode(to_pgm(gray)));
    run_options in_dir;
    in_dir.directory = dir;
    run_result result = run_unjbig({"--plain", "-p", "0", "in.jbg", "out.pbm"}, in_dir);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string out = read_file(dir + "/out.pbm");
    EXPECT_EQ(out.substr(0, 3), "P1\n");
    bitmap_image plane = parse_pbm(out);
    // Stops the test on a size mismatch, so the loop below cannot index past the end of the plane.
    ASSERT_EQ(plane.pixels.size(), gray.samples.size());
    // Plane 0 is the higher of the two bits: samples 2 and 3 give 1, samples 0 and 1 give 0.
    for (std::size_t i = 0; i < gray.samples.size(); ++i)
        EXPECT_EQ(plane.pixels[i], gray.samples[i] >> 1) << "pixel " << i;
}

TEST(quiet, leaves_stderr_empty_on_success_but_keeps_errors)
{
    run_options input;
    input.input = encode(to_pbm(test_bitmap(16, 4)));
    run_result noisy = run_unjbig({}, input);
    run_result quiet = run_unjbig({"--quiet"}, input);
    // Shows that this input does cause a message without --quiet; otherwise the empty stderr of
    // the quiet run would prove nothing.
    EXPECT_EQ(noisy.err, "unjbig: WRITING PBM FILE\n");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, noisy.out);

    input.input = encode(to_pgm(test_graymap(16, 4, 15)));
    quiet = run_unjbig({"--quiet"}, input);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    // An error must still be reported under --quiet. Only its presence is checked here, not its
    // wording.
    input.input = "not a JBIG image at all";
    quiet = run_unjbig({"--quiet", "-p", "0"}, input);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_NE(quiet.err, "");
}

// Exact results of argument lists that mix the layer's arguments with the
// tool's; "in.jbg" exists, the other names do not.
struct argument_case {
    // The program's own name is not included; run_unjbig puts it in front.
    std::vector<std::string> arguments;
    int status;
    std::string out; // "HELP", "VERSION", "PBM" or "HEADER" stand for those outputs
    std::string err;
    std::string file = "";  // an output file the run creates,
    std::string magic = ""; // and how it starts
};

// Prints the argument list itself, since the cases carry no names.
void PrintTo(const argument_case& c, std::ostream* os)
{
    for (const std::string& argument : c.arguments)
        *os << ' ' << argument;
}

class layer_arguments : public testing::TestWithParam<argument_case> {};

TEST_P(layer_arguments, are_taken_only_ahead_of_other_double_dash_arguments)
{
    const argument_case& c = GetParam();
    std::string dir = scratch_directory();
    std::string image = encode(to_pbm(test_bitmap(10, 3)));
    // Each case gets a fresh directory, so output files with names such as "--plain" cannot meet
    // those of another case.
    write_file(dir + "/in.jbg", image);
    run_options in_dir;
    in_dir.directory = dir;
    run_result result = run_unjbig(c.arguments, in_dir);

    std::string expected_out = c.out;
    if (c.out == "HELP")
        expected_out = run_unjbig({"--help"}).out;
    else if (c.out == "VERSION")
        expected_out = run_unjbig({"--version"}).out;
    else if (c.out == "PBM")
        expected_out = to_pbm(test_bitmap(10, 3));
    else if (c.out == "HEADER")
        expected_out = run_unjbig({"-d", "in.jbg"}, in_dir).out;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.err, c.err);
    // Three bytes are enough to tell the forms apart: "P1" and a newline for plain, "P4" and a
    // newline for binary. With no file named, nothing is checked.
    if (!c.file.empty()) {
        EXPECT_EQ(read_file(dir + "/" + c.file).substr(0, 3), c.magic + "\n");
    }
}

// Begins with the closing quote, so that a case supplies the message up to and including the file
// name.
const std::string no_file = "': No such file or directory\n";

// The last two cases differ in what "-" means. Ahead of any "--" it is standard output, so the
// image arrives there. After "--" it is a file called "-", so standard output stays empty and the
// file starts with P1, because --plain came before the "--" and was still taken.
INSTANTIATE_TEST_SUITE_P(
    cases, layer_arguments,
    testing::Values(
        // After "--" every argument is a file name, the layer's included.
        argument_case {{"--", "--help"}, 1, "", "Can't open input file '--help" + no_file},
        argument_case {{"--quiet", "--", "--version"}, 1, "", "Can't open input file '--version" + no_file},
        argument_case {{"in.jbg", "--", "--plain"}, 0, "", "unjbig: WRITING PBM FILE\n", "--plain", "P4"},
        // "--b" is the tool's, ending its options: what follows it is the
        // tool's too.
        argument_case {{"--b", "--help"}, 1, "", "Can't open input file '--help" + no_file},
        argument_case {{"--b", "in.jbg", "--quiet"}, 0, "", "unjbig: WRITING PBM FILE\n", "--quiet", "P4"},
        argument_case {{"--quiet", "--bogus", "--help"}, 1, "", usage},
        // Only whole arguments count, and -h is not one of them.
        argument_case {{"-h"}, 1, "", usage},
        argument_case {{"--HELP"}, 1, "", usage},
        argument_case {{"--helpme"}, 1, "", usage},
        // Ahead of any other "--" argument they are taken wherever they
        // stand, even where an option expects its value.
        argument_case {{"in.jbg", "--help"}, 0, "HELP", ""},
        argument_case {{"-p", "--help"}, 0, "HELP", ""},
        argument_case {{"--version", "--help"}, 0, "VERSION", ""},
        // Taken out, they leave the tool's positions as they were.
        argument_case {{"-d", "--quiet", "in.jbg"}, 0, "HEADER", ""},
        argument_case {{"in.jbg", "--quiet", "-"}, 0, "PBM", ""},
        argument_case {{"--quiet", "in.jbg", "--plain", "--", "-"}, 0, "", "", "-", "P1"}));

}
