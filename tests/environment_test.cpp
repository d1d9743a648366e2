// Hostile inputs under hostile environments: memory limits of every kind
// and closed standard descriptors. Whatever happens, the tool exits with a
// status and a message of its own, never by a signal, and leaves no image
// with anything but the image in it.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string problem(const std::string& text)
{
    return "unjbig: Problem with input file 'in.jbg': " + text + "\n";
}

const std::string no_memory = "Not enough memory available";

// A finished 1 x 1 image (one empty stripe), then a header that the decoder
// takes as the next layers of that image: it replaces its planes by ones of
// the new header's size.
std::string continued_image(int highest, std::uint32_t side, int planes = 1)
{
    return make_header(0, 0, 1, 1, 1, 2, 0, 0, 3, 0x1c) + "\xff\x02" +
           make_header(1, highest, planes, side, side, 1, 0, 0, 3, 0x1c) +
           std::string(64, '\0');
}

std::string huge_header_only()
{
    return make_header(0, 0, 1, 60000, 60000, 128) + std::string(64, '\0');
}

struct environment_case {
    const char* name;
    std::string input;
    unsigned long address_limit_kib = 0;
    unsigned long data_limit_kib = 0;
    std::string err;
};

void PrintTo(const environment_case& c, std::ostream* os)
{
    *os << c.name;
}

class Hostile : public testing::TestWithParam<environment_case> {};

TEST_P(Hostile, RefusedWithAMessageAndNoImage)
{
    const environment_case& c = GetParam();
    if (sanitized && (c.address_limit_kib != 0 || c.data_limit_kib != 0))
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", c.input);
    run_options options;
    options.directory = dir;
    options.address_limit = c.address_limit_kib << 10;
    options.data_limit = c.data_limit_kib << 10;
    run_result result = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir + "/out.pbm"), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::Values(
    environment_case {"ContinuationBeyondTheMachine", continued_image(20, 1u << 20), 0, 0,
                      problem(no_memory)},
    environment_case {"ContinuationBeyondAddressLimit", continued_image(16, 1u << 16),
                      300000, 0, problem(no_memory)},
    environment_case {"ContinuationBeyondDataLimit", continued_image(16, 1u << 16), 0,
                      300000, problem(no_memory)},
    // Headers the decoder certainly refuses keep its own message, however
    // large they are; one whose size may or may not continue the image is
    // counted as taken: the library's rule for sizes is not known well
    // enough to leave it a header of that size.
    environment_case {"ContinuationWithOtherPlanes", continued_image(20, 1u << 20, 2), 0,
                      0, problem("Incremental BIE does not continue previous one")},
    environment_case {"ContinuationOfOtherSize", continued_image(20, 1u << 19), 0, 0,
                      problem(no_memory)},
    environment_case {"HeaderBeyondAddressLimit", huge_header_only(), 300000, 0,
                      problem(no_memory)},
    environment_case {"HeaderBeyondDataLimit", huge_header_only(), 0, 300000,
                      problem(no_memory)}),
    [](const testing::TestParamInfo<environment_case>& info) { return info.param.name; });

// With a standard descriptor closed, no file the tool opens may take its
// number: an output file that became descriptor 2 got the tool's note
// written into the image.
TEST(ClosedDescriptors, NoMessageLandsInTheImage)
{
    std::string dir = scratch_directory();
    bitmap_image image = test_bitmap(37, 21, 5);
    write_file(dir + "/in.jbg", encode(to_pbm(image)));
    run_options options;
    options.directory = dir;
    options.stdin_path = dir + "/in.jbg";
    options.closed = {2};
    run_result result = run_unjbig({"-", "out.pbm"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir + "/out.pbm"), to_pbm(image));
}

TEST(ClosedDescriptors, ClosedStandardStreamsFailCleanly)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", encode(to_pbm(test_bitmap(37, 21, 5))));
    run_options options;
    options.directory = dir;

    options.closed = {1};
    run_result no_stdout = run_unjbig({"in.jbg"}, options);
    EXPECT_EQ(no_stdout.signal, 0);
    EXPECT_EQ(no_stdout.status, 1);
    EXPECT_EQ(no_stdout.err, "unjbig: WRITING PBM FILE\n"
                             "unjbig: error writing output: Bad file descriptor\n");
    run_result report = run_unjbig({"-d", "in.jbg"}, options);
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.err, "unjbig: error writing output: Bad file descriptor\n");

    options.closed = {0};
    run_result no_stdin = run_unjbig({"-", "out.pbm"}, options);
    EXPECT_EQ(no_stdin.signal, 0);
    EXPECT_EQ(no_stdin.status, 1);
    EXPECT_EQ(no_stdin.err, "unjbig: Problem while reading input file '<stdin>\n");
    EXPECT_EQ(read_file(dir + "/out.pbm"), "");

    options.closed = {0, 1, 2};
    run_result none = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(none.signal, 0);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(read_file(dir + "/out.pbm"), to_pbm(test_bitmap(37, 21, 5)));
}

// The smallest address-space limit in KiB under which program still runs
// with these arguments, by bisection.
unsigned long smallest_limit_kib(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& dir)
{
    unsigned long fails = 256, works = 64 << 10;
    while (works - fails > 8) {
        unsigned long middle = (fails + works) / 2;
        run_options options;
        options.directory = dir;
        options.address_limit = middle << 10;
        (run_program(program, arguments, options).status == 0 ? works : fails) = middle;
    }
    return works;
}

// The memory check keeps slack in proportion to what the tool needs beside
// the decoder's buffers: the sample converts within 1 MiB of the smallest
// limit under which a bare decode loop runs.
TEST(MemoryCheck, SampleConvertsWithinOneMiBOfABareDecodeLoop)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
    std::string dir = scratch_directory();
    std::string sample = std::string(SOURCE_DIR) + "/examples/sample.jbg";
    unsigned long floor_kib =
        smallest_limit_kib(PLAIN_DECODE_LOOP_PATH, {"loop", sample, "loop.out"}, dir);
    run_options options;
    options.directory = dir;
    options.address_limit = (floor_kib + 1024) << 10;
    run_result result = run_unjbig({sample, "out.pbm"}, options);
    EXPECT_EQ(result.status, 0) << "decode loop runs at " << floor_kib << " KiB; " << result.err;
    EXPECT_EQ(read_file(dir + "/out.pbm"),
              read_file(std::string(SOURCE_DIR) + "/examples/sample.pbm"));
}

// Under a limit that holds the decoded planes of a 17-plane image but not a
// merged gray image, the refusal names the remedy instead of memory: no
// merged image is ever made for more than 16 planes.
TEST(MemoryCheck, SeventeenPlanesGetTheirOwnRefusal)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
    const std::string dir = scratch_directory();
    write_file(dir + "/extra.pbm", to_pbm(test_bitmap(1000, 1000, 4)));
    write_file(dir + "/in.jbg",
               encode(to_pgm(test_graymap(1000, 1000, 65535, 2)), {"-A", dir + "/extra.pbm"}));
    run_options options;
    options.directory = dir;
    // 17 planes of 1000 x 1000 are 2.7 MB with their lower layers; the
    // merged image would add 3 MB more.
    options.address_limit = 8ul << 20;
    run_result result = run_unjbig({"in.jbg", "out.pgm"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Image has 17 planes; PGM holds at most 16. "
                          "Use -p to extract one plane.\n");
}

}
