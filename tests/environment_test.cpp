// Hostile inputs under hostile environments: memory limits of every kind
// and closed standard descriptors. Whatever happens, the tool exits with a
// status and a message of its own, never by a signal, and leaves no image
// with anything but the image in it.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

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

// After a page coded with order SEQ, a header that continues it with the
// width doubled and a huge height: the decoder takes it and asks for
// hundreds of gigabytes.
std::string sequential_page_continued()
{
    std::string page = encode(to_pbm(test_bitmap(640, 300, 6)), {"-o", "4"});
    std::string header = make_header(1, 1, 1, 1280, 2905090015u, 40, 0, 0, 4, 0);
    return page + header + std::string(64, '\0');
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::Values(
    environment_case {"SequentialPageContinuedBeyondTheMachine", sequential_page_continued(),
                      0, 0, problem(no_memory)},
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

// The same input through the run free to choose its path and through the
// full decoder's run alone, under the same limits: the same status,
// messages and output, and never a signal.
void expect_same_under_limits(const std::string& input, const std::vector<std::string>& arguments,
                              const run_options& options, const std::string& what)
{
    std::string paths;
    run_result free = run_hooked(arguments, options, false, &paths);
    run_result reference = run_hooked(arguments, options, true);
    EXPECT_EQ(free.signal, 0) << what;
    EXPECT_EQ(reference.signal, 0) << what;
    EXPECT_EQ(free.status, reference.status) << what << " (" << paths << ")";
    EXPECT_EQ(free.err, reference.err) << what << " (" << paths << ")";
    EXPECT_TRUE(free.out == reference.out) << what << ": outputs differ (" << paths << ")";
    (void)input;
}

// Two planes of 8 x 262144 in one-row stripes, 1 MiB of stripe ends: the
// planes path's decoders and what it walks are counted, so under a data
// limit it gives the image back rather than running out, and the full
// decoder's run converts it.
TEST(MemoryLimits, ManyStripesOfTwoPlanesConvertAsTheFullDecoderDoes)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    std::string bie = make_header(0, 0, 2, 8, 262144, 1, 0, 0, 3, 0);
    for (int i = 0; i < 524288; ++i)
        bie += "\xff\x02";
    run_options options;
    options.data_limit = 16ul << 20;
    options.input = bie;
    expect_same_under_limits(bie, {}, options, "piped");
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", bie);
    options.input.clear();
    options.directory = dir;
    expect_same_under_limits(bie, {"in.jbg"}, options, "from a file");
}

// 255 planes of 8 x 8 with a private DP table, one plane asked for: a
// decoder for each plane, each with its own copy of the table, no longer
// outgrows what the full decoder's run needs.
TEST(MemoryLimits, OnePlaneOfManyConvertsAsTheFullDecoderDoes)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    std::string dir = scratch_directory();
    write_file(dir + "/plane.pbm", to_pbm(test_bitmap(8, 8, 3)));
    std::vector<std::string> options {"-O", "30"};
    for (int p = 1; p < 255; ++p)
        options.insert(options.end(), {"-A", dir + "/plane.pbm"});
    std::string bie = encode(to_pbm(test_bitmap(8, 8, 2)), options);
    ASSERT_EQ(static_cast<unsigned char>(bie[2]), 255);
    write_file(dir + "/in.jbg", bie);
    for (unsigned long kib = 2048; kib <= 3328; kib += 256) {
        run_options limits;
        limits.directory = dir;
        limits.data_limit = kib << 10;
        expect_same_under_limits(bie, {"-p", "3", "in.jbg", "out.pbm"}, limits,
                                 std::to_string(kib) + " KiB");
    }
}

// Piped input that a faster path holds for the full decoder's run counts
// in every memory judgement: near a data limit both runs end alike.
TEST(MemoryLimits, PipedInputEndsAsTheFullDecodersRunNearTheLimit)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    const std::string gray = encode(to_pgm(test_graymap(600, 600, 255, 5)));
    const std::string page = encode(to_pbm(test_bitmap(2000, 1500, 5)));
    for (const std::string* input : {&gray, &page}) {
        // Refused at the low end, converted at the high end.
        for (unsigned long kib = 1024; kib <= 3072; kib += 128) {
            run_options options;
            options.input = *input;
            options.data_limit = kib << 10;
            expect_same_under_limits(*input, {}, options,
                                     std::to_string(kib) + " KiB, " +
                                         std::to_string(input->size()) + " bytes");
        }
    }
}

// Without /proc (a chroot, a minimal container) what the process uses is
// not known; the limits still leave room for a small page.
TEST(MemoryLimits, WithoutProcASmallPageConvertsUnderLimits)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    std::string sample = std::string(SOURCE_DIR) + "/examples/sample.jbg";
    for (bool address : {true, false}) {
        std::string dir = scratch_directory();
        run_options options;
        options.directory = dir;
        (address ? options.address_limit : options.data_limit) = 4000000ul << 10;
        options.environment.push_back("UNJBIG_TEST_PROC_ROOT=" + dir + "/nothing");
        run_result result = run_hooked({sample, "out.pbm"}, options, false);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(dir + "/out.pbm"),
                  read_file(std::string(SOURCE_DIR) + "/examples/sample.pbm"));
    }
}

// The net under the library model: an allocation of the decoder's that
// still fails (here the ledger is told to let everything through) ends
// the run with the ordinary refusal, the output empty, never a signal.
TEST(AllocationNet, AFailedAllocationInTheDecoderIsTheMemoryRefusal)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime owns the allocator and aborts itself";
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", huge_header_only());
    run_options options;
    options.directory = dir;
    options.address_limit = 300ul << 20;
    options.environment.push_back("UNJBIG_TEST_LEDGER_OFF=1");
    run_result result = run_hooked({"in.jbg", "out.pbm"}, options, false);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, problem(no_memory));
    EXPECT_EQ(read_file(dir + "/out.pbm"), "");
}

// An abort() with no failed allocation right before it is some other
// fault: it stays what it is, also when an allocation failed earlier and
// was answered, on the same thread or another (once, any failure was
// remembered for the rest of the run, and a later fault of another kind
// reported as a lack of memory, status 1, no core).
TEST(AllocationNet, OtherAbortsStayAborts)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime must come first: nothing is preloaded before it";
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", encode(to_pbm(test_bitmap(37, 21, 5)), {"-d", "1"}));
    for (const char* before : {"", "here", "elsewhere"}) {
        run_options options;
        options.directory = dir;
        options.environment.push_back(std::string("LD_PRELOAD=") + ABORTING_DECODER_PATH);
        if (*before != '\0')
            options.environment.push_back(std::string("UNJBIG_TEST_FAILED_BEFORE=") + before);
        // Sent the full decoder's way, which the stand-in replaces.
        run_result result = run_hooked({"in.jbg", "out.pbm"}, options, true);
        EXPECT_EQ(result.signal, SIGABRT) << before;
        EXPECT_EQ(result.err.find(no_memory), std::string::npos) << before;
        EXPECT_EQ(read_file(dir + "/out.pbm"), "") << before;
    }
}

// A batch under an address space too small for its own work (ulimit -v
// 3000) says that the batch cannot start, in its own words: a batch never
// reads standard input, which the single run's message named.
TEST(MemoryLimits, BatchThatCannotStartSaysSo)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more memory than any limit here";
    std::string dir = scratch_directory();
    const std::string page = encode(to_pbm(test_bitmap(45, 17, 1)));
    write_file(dir + "/a.jbg", page);
    write_file(dir + "/b.jbg", page);
    run_options options;
    options.directory = dir;
    options.address_limit = 3000ul << 10;
    run_result result = run_unjbig({"--output-dir=out", "a.jbg", "b.jbg"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: cannot start the batch: " + no_memory + "\n");
    EXPECT_FALSE(file_exists(dir + "/out"));
}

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
    EXPECT_EQ(no_stdin.err, "unjbig: Problem while reading input file '<stdin>': Bad file descriptor\n");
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
