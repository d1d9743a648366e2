// Inputs and outputs that must fail cleanly: a clear message, a non-zero
// exit, no crash, no hang, and never a lost write reported as success.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string note = "unjbig: WRITING PBM FILE\n";

std::string problem(const std::string& name, const std::string& text)
{
    return "unjbig: Problem with input file '" + name + "': " + text + "\n";
}

const std::string invalid = "Input data stream contains invalid data";
const std::string unexpected_end = "Unexpected end of input data stream";
const std::string no_memory = "Not enough memory available";

std::string many_planes(int planes, const char* format)
{
    return "unjbig: Image has " + std::to_string(planes) + " planes; " + format +
           " holds at most 16. Use -p to extract one plane.\n";
}

const std::string& sample_bie()
{
    static const std::string bie = encode(to_pbm(test_bitmap(300, 200, 3)), {"-s", "20"});
    return bie;
}

struct failure_case {
    const char* name;
    std::string input_file;            // written as in.jbg when not empty
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

class Failure : public testing::TestWithParam<failure_case> {};

TEST_P(Failure, CleanMessageAndStatusOne)
{
    const failure_case& c = GetParam();
    std::string dir = scratch_directory();
    if (!c.input_file.empty())
        write_file(dir + "/in.jbg", c.input_file);
    mkdir((dir + "/folder").c_str(), 0755);
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 20;
    run_result result = run_unjbig(c.arguments, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
}

std::string truncated()
{
    return sample_bie().substr(0, sample_bie().size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, Failure, testing::Values(
    failure_case{"MissingInput", "", {"in.jbg"},
                 "Can't open input file 'in.jbg': No such file or directory\n"},
    failure_case{"UnwritableOutput", sample_bie(), {"in.jbg", "folder"},
                 "Can't open output file 'folder': Is a directory\n"},
    failure_case{"InputIsAFolder", "", {"folder"},
                 "Can't open input file 'folder': Is a directory\n"},
    failure_case{"InputIsAFolderForReport", "", {"-d", "folder"},
                 "Can't open input file 'folder': Is a directory\n"},
    failure_case{"EmptyInput", " ", {"in.jbg"}, problem("in.jbg", unexpected_end)},
    failure_case{"ShortHeader", sample_bie().substr(0, 19), {"in.jbg"}, problem("in.jbg", unexpected_end)},
    failure_case{"Truncated", truncated(), {"in.jbg"}, problem("in.jbg", unexpected_end)},
    failure_case{"Garbage", "This is a text file and not a JBIG image at all.\n", {"in.jbg"},
                 problem("in.jbg", invalid)},
    failure_case{"ZeroPlanes", make_header(0, 0, 0, 100, 100, 10), {"in.jbg"}, problem("in.jbg", invalid)},
    failure_case{"TrailingGarbage", sample_bie() + "garbage after the image", {"in.jbg"},
                 problem("in.jbg", invalid)},
    failure_case{"HugeHeader", make_header(0, 0, 1, 1u << 30, 1u << 20, 128), {"in.jbg"},
                 problem("in.jbg", no_memory)},
    // More planes than the format holds, or a row longer than it holds,
    // is refused from the header, not after decoding what can never be
    // written (once 14 s and 3.1 GB for these 255 planes).
    failure_case{"HugeHeaderManyPlanes", make_header(0, 0, 255, 100000, 100000, 128), {"in.jbg"},
                 many_planes(255, "PGM")},
    failure_case{"ManyPlanes", make_header(0, 0, 255, 10000, 10000, 128) + std::string(510, '\0'),
                 {"in.jbg"}, many_planes(255, "PGM")},
    failure_case{"ManyPlanesToPng", make_header(0, 0, 17, 10000, 10000, 128) + std::string(510, '\0'),
                 {"in.jbg", "out.png"}, many_planes(17, "PNG")},
    failure_case{"ManyPlanesToTiff", make_header(0, 0, 17, 10000, 10000, 128) + std::string(510, '\0'),
                 {"in.jbg", "out.tif"}, many_planes(17, "TIFF")},
    failure_case{"TooWideForPng", make_header(0, 0, 1, 0x80000000u, 10, 128) + "\xff\x02",
                 {"in.jbg", "out.png"},
                 "unjbig: error writing output: PNG holds at most 2147483647 pixels in a row and "
                 "in a column\n"},
    failure_case{"HugeHeaderOnePlaneChosen", make_header(0, 0, 8, 4000000, 4000000, 128), {"-p", "0", "in.jbg"},
                 problem("in.jbg", no_memory)}
), [](const auto& info) { return std::string(info.param.name); });

// The empty input of the table above is one blank; a truly empty file:
TEST(Failure, EmptyFile)
{
    std::string dir = scratch_directory();
    write_file(dir + "/empty.jbg", "");
    run_options options;
    options.directory = dir;
    run_result result = run_unjbig({"empty.jbg"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, problem("empty.jbg", unexpected_end));
}

// Opening the output truncates it: naming the input as the output, by any
// path, must be refused before the image is destroyed.
TEST(SameFile, OutputThatIsTheInputIsRefusedAndInputKept)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", sample_bie());
    ASSERT_EQ(symlink("in.jbg", (dir + "/link.jbg").c_str()), 0);
    ASSERT_EQ(link((dir + "/in.jbg").c_str(), (dir + "/hard.jbg").c_str()), 0);
    mkdir((dir + "/sub").c_str(), 0755);
    const std::vector<std::vector<std::string>> cases {
        {"in.jbg", "in.jbg"},
        {"in.jbg", "./in.jbg"},
        {"in.jbg", "sub/../in.jbg"},
        {"in.jbg", "link.jbg"},
        {"link.jbg", "in.jbg"},
        {"in.jbg", "hard.jbg"},
        {"-b", "--", "in.jbg", dir + "/in.jbg"},
    };
    for (const auto& arguments : cases) {
        run_options options;
        options.directory = dir;
        run_result result = run_unjbig(arguments, options);
        const std::string& output = arguments.back();
        EXPECT_EQ(result.status, 1) << output;
        EXPECT_EQ(result.err, "Can't open output file '" + output + "': it is the input file\n");
        EXPECT_EQ(read_file(dir + "/in.jbg"), sample_bie()) << output;
    }
    // Standard input redirected from the file that is named as output.
    run_options options;
    options.directory = dir;
    options.stdin_path = dir + "/in.jbg";
    run_result result = run_unjbig({"-", "in.jbg"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Can't open output file 'in.jbg': it is the input file\n");
    EXPECT_EQ(read_file(dir + "/in.jbg"), sample_bie());
}

// Standard output that is the input file: appended to, or opened for
// reading and writing, it would change the file the image is read from
// (the header report too would land in it). Refused before anything is
// written, whether the input is named or standard input.
struct same_stdout_case {
    const char* name;
    std::vector<std::string> arguments;
    bool input_on_stdin;   // standard input comes from in.jbg
    int stdout_flags;      // standard output is in.jbg, opened so
};

void PrintTo(const same_stdout_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string report_start = "Decomposition of BIH:\n";
const std::string stdout_is_input =
    "unjbig: standard output is the input file; give another output\n";

class StandardOutputIsTheInput : public testing::TestWithParam<same_stdout_case> {};

TEST_P(StandardOutputIsTheInput, RefusedAndInputKept)
{
    const same_stdout_case& c = GetParam();
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", sample_bie());
    ASSERT_EQ(symlink("in.jbg", (dir + "/link.jbg").c_str()), 0);
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 20;
    if (c.input_on_stdin)
        options.stdin_path = dir + "/in.jbg";
    options.stdout_path = dir + "/in.jbg";
    options.stdout_flags = c.stdout_flags;
    run_result result = run_unjbig(c.arguments, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, stdout_is_input);
    EXPECT_TRUE(read_file(dir + "/in.jbg") == sample_bie());
}

constexpr int append = O_WRONLY | O_APPEND;

INSTANTIATE_TEST_SUITE_P(Table, StandardOutputIsTheInput, testing::Values(
    same_stdout_case{"AppendedFromStdin", {}, true, append},
    same_stdout_case{"AppendedFromStdinDash", {"-"}, true, append},
    same_stdout_case{"AppendedNamed", {"in.jbg"}, false, append},
    same_stdout_case{"AppendedNamedByLink", {"link.jbg"}, false, append},
    same_stdout_case{"ReadWriteFromStdin", {}, true, O_RDWR},
    same_stdout_case{"ReadWriteNamed", {"in.jbg"}, false, O_RDWR},
    same_stdout_case{"ReportAppendedNamed", {"-d", "in.jbg"}, false, append},
    same_stdout_case{"ReportAppendedFromStdin", {"-d", "--", "-"}, true, append}
), [](const auto& info) { return std::string(info.param.name); });

// A pipe as input and the same pipe as output: the run would hold a write
// end of its own input, which then never ends. /proc/self/fd/0 opened for
// writing is such a write end.
TEST(SameFile, OutputThatIsTheInputPipeIsRefused)
{
    run_options options;
    options.input = sample_bie();
    options.timeout_seconds = 10;
    run_result named = run_unjbig({"-", "/proc/self/fd/0"}, options);
    EXPECT_FALSE(named.timed_out);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "Can't open output file '/proc/self/fd/0': it is the input file\n");

    options.stdout_path = "/proc/self/fd/0";
    options.stdout_flags = O_WRONLY;
    run_result redirected = run_unjbig({}, options);
    EXPECT_FALSE(redirected.timed_out);
    EXPECT_EQ(redirected.status, 1);
    EXPECT_EQ(redirected.err, stdout_is_input);
}

// What is not the input stays a fine output: another file, by name or
// appended to, another pipe, and a device that is both input and output.
struct other_output_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string stdin_path;  // in the test's directory, or absolute; empty: a pipe
    std::string stdout_path; // the same
    int stdout_flags;
    int status;
    std::string err;
    std::string on_pipe;     // what standard output's pipe gets
    std::string in_out_pbm;  // what out.pbm then holds (a report: its start)
};

void PrintTo(const other_output_case& c, std::ostream* os)
{
    *os << c.name;
}

class OtherOutput : public testing::TestWithParam<other_output_case> {};

std::string in_directory(const std::string& dir, const std::string& path)
{
    return path.empty() || path[0] == '/' ? path : dir + "/" + path;
}

TEST_P(OtherOutput, IsWritten)
{
    const other_output_case& c = GetParam();
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", sample_bie());
    write_file(dir + "/out.pbm", "");
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 20;
    if (c.stdin_path.empty())
        options.input = sample_bie();
    options.stdin_path = in_directory(dir, c.stdin_path);
    options.stdout_path = in_directory(dir, c.stdout_path);
    options.stdout_flags = c.stdout_flags;
    run_result result = run_unjbig(c.arguments, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.out == c.on_pipe);
    EXPECT_TRUE(read_file(dir + "/in.jbg") == sample_bie());
    std::string written = read_file(dir + "/out.pbm");
    if (c.in_out_pbm == report_start)
        EXPECT_EQ(written.rfind(report_start, 0), 0u) << written;
    else
        EXPECT_TRUE(written == c.in_out_pbm);
}

const std::string image = to_pbm(test_bitmap(300, 200, 3));

INSTANTIATE_TEST_SUITE_P(Table, OtherOutput, testing::Values(
    other_output_case{"RedirectedBoth", {}, "in.jbg", "out.pbm", -1, 0, note, "", image},
    other_output_case{"AppendedToAnother", {"in.jbg"}, "", "out.pbm", append, 0, note, "", image},
    other_output_case{"ReportAppendedToAnother", {"-d", "--", "-"}, "in.jbg", "out.pbm", append, 0, "", "", report_start},
    other_output_case{"NullDevice", {"in.jbg"}, "", "/dev/null", -1, 0, note, "", ""},
    other_output_case{"NullDeviceBoth", {}, "/dev/null", "/dev/null", O_WRONLY, 1,
                      problem("<stdin>", unexpected_end), "", ""},
    other_output_case{"NullDeviceBothReport", {"-d", "--", "-"}, "/dev/null", "/dev/null", O_WRONLY, 0, "", "", ""},
    other_output_case{"AnotherPipeNamed", {"-", "/proc/self/fd/1"}, "", "", -1, 0, note, image, ""},
    other_output_case{"NamedWhileStdoutIsTheInput", {"in.jbg", "out.pbm"}, "", "in.jbg", append, 0, note, "", image}
), [](const auto& info) { return std::string(info.param.name); });

TEST(SameFile, DifferentFileWithSameContentIsFine)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", sample_bie());
    write_file(dir + "/copy.jbg", sample_bie());
    run_options options;
    options.directory = dir;
    run_result result = run_unjbig({"in.jbg", "copy.jbg"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir + "/copy.jbg"), to_pbm(test_bitmap(300, 200, 3)));
}

// A full disk must never end in status 0: the image is lost.
TEST(LostOutput, FullDiskIsFatal)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", sample_bie());
    const std::string full = "unjbig: error writing output: No space left on device\n";
    run_options options;
    options.directory = dir;
    run_result named = run_unjbig({"in.jbg", "/dev/full"}, options);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, note + full);

    options.stdout_path = "/dev/full";
    run_result redirected = run_unjbig({"in.jbg"}, options);
    EXPECT_EQ(redirected.status, 1);
    EXPECT_EQ(redirected.err, note + full);

    run_result report = run_unjbig({"-d", "in.jbg"}, options);
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.err, full);
}

// A decoder that neither takes input nor fails would have the feed loop
// hand it the same bytes forever; the run must end as invalid input. (An
// image of two layers, sent the full decoder's way.)
TEST(StalledDecoder, EndsAsInvalidInputInsteadOfSpinning)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", encode(to_pbm(test_bitmap(300, 200, 3)), {"-s", "20", "-d", "1"}));
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 10;
    options.environment = {std::string("LD_PRELOAD=") + STALLED_DECODER_PATH,
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    run_result result = run_hooked({"in.jbg"}, options, true);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, problem("in.jbg", invalid));
}

#ifndef UNJBIG_SANITIZE
// The decoder aborts the process when an allocation fails. Under an
// address-space limit (ulimit -v) an image the limit cannot hold is refused
// with a message instead, and images that fit still convert. (The
// sanitizer runtime reserves far more address space than any such limit.)
constexpr unsigned long limit = 512ul << 20;

TEST(AddressSpaceLimit, HeaderBeyondTheLimitIsRefused)
{
    // 1.56 GB of planes: within this machine's memory, beyond the limit.
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", make_header(0, 0, 1, 100000, 100000, 128) + sample_bie().substr(20));
    run_options options;
    options.directory = dir;
    options.address_limit = limit;
    run_result result = run_unjbig({"in.jbg"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, problem("in.jbg", no_memory));
}

TEST(AddressSpaceLimit, LargeImageWithinTheLimitConverts)
{
    // 20000 x 12000: 30 MB of plane plus 7.5 MB for the layer below.
    bitmap_image image {20000, 12000, std::vector<unsigned char>(20000ul * 12000)};
    for (unsigned long y = 0; y < image.height; y += 97)
        for (unsigned long x = y % 20000; x < image.width; x += 3)
            image.pixels[y * image.width + x] = 1;
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", encode(to_pbm(image), {"-s", "256"}));
    run_options options;
    options.directory = dir;
    options.address_limit = limit;
    run_result result = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir + "/out.pbm") == to_pbm(image));
}
#endif

}
