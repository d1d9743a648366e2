// The pixel limit: --max-pixels=N refuses an image of more than N pixels,
// one of known size from its header before anything is decoded, a stream
// of unknown length as its rows arrive; such streams stop at 2^28 pixels
// unless the option says otherwise, so that a few bytes can no longer
// stand for gigabytes of output.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string over_limit(const std::string& input_name, unsigned long long limit)
{
    return "unjbig: Problem with input file '" + input_name + "': image has more than " +
           std::to_string(limit) + " pixels (--max-pixels=N sets the limit, 0 lifts it)\n";
}

struct limited_run {
    run_result result;
    std::string output;
};

limited_run convert(const std::string& bie, const std::vector<std::string>& options)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", bie);
    run_options run;
    run.directory = dir;
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"in.jbg", "out.pnm"});
    limited_run limited;
    limited.result = run_unjbig(arguments, run);
    limited.output = read_file(dir + "/out.pnm");
    return limited;
}

// A fax page of unknown length of 160 000 rows: 276 million pixels from
// some fifty bytes.
const std::string& long_fax()
{
    static const std::string bie = white_fax_stream(1728, 160000);
    return bie;
}

TEST(PixelLimit, StreamsOfUnknownLengthStopAtTheDefault)
{
    limited_run limited = convert(long_fax(), {});
    EXPECT_EQ(limited.result.status, 1);
    EXPECT_EQ(limited.result.err, over_limit("in.jbg", 268435456));
    EXPECT_EQ(limited.output, "");
}

TEST(PixelLimit, ZeroLiftsTheDefault)
{
    limited_run limited = convert(long_fax(), {"--max-pixels=0"});
    EXPECT_EQ(limited.result.status, 0) << limited.result.err;
    EXPECT_EQ(limited.output.size(), std::string("P4\n1728 160000\n").size() + 216ul * 160000);
}

// The limit holds images of exactly N pixels and refuses one more, for
// every decoding path, with the message the full decoder's run gives.
TEST(PixelLimit, ExactlyTheLimitConvertsOneMoreIsRefused)
{
    const bitmap_image page = test_bitmap(100, 60, 3);
    struct path_case {
        const char* name;
        std::string bie;
        bool full_decoder_holds = true; // a stream of unknown length it cannot
    };
    const std::vector<path_case> cases = {
        {"line", encode(to_pbm(page))},
        {"planes", encode(to_pgm(test_graymap(100, 60, 15, 3)))},
        {"full decoder", encode(to_pbm(page), {"-d", "2"})},
        {"unknown length", encode(to_pbm(page), {"-T", "-Y", "0xffffffff"}), false},
        {"variable length", encode(to_pbm(page), {"-O", "32"})},
    };
    for (const path_case& c : cases) {
        limited_run fits = convert(c.bie, {"--max-pixels=6000"});
        EXPECT_EQ(fits.result.status, 0) << c.name << ": " << fits.result.err;
        EXPECT_FALSE(fits.output.empty()) << c.name;
        for (bool reference : {false, c.full_decoder_holds}) {
            std::string dir = scratch_directory();
            write_file(dir + "/in.jbg", c.bie);
            run_options options;
            options.directory = dir;
            run_result over = run_hooked({"--max-pixels=5999", "in.jbg", "out.pnm"}, options,
                                         reference);
            EXPECT_EQ(over.status, 1) << c.name;
            EXPECT_EQ(over.err, over_limit("in.jbg", 5999)) << c.name;
            EXPECT_EQ(read_file(dir + "/out.pnm"), "") << c.name;
        }
    }
}

// A known size is judged from the header alone: a header announcing more
// than the limit is refused before any byte of the image, even one the
// machine could never hold.
TEST(PixelLimit, KnownSizeIsRefusedFromTheHeader)
{
    std::string huge = make_header(0, 0, 1, 1u << 30, 1u << 30, 128);
    limited_run limited = convert(huge, {"--max-pixels=1000000"});
    EXPECT_EQ(limited.result.status, 1);
    EXPECT_EQ(limited.result.err, over_limit("in.jbg", 1000000));
}

TEST(PixelLimit, MalformedValuesAreUsageErrors)
{
    std::string dir = scratch_directory();
    write_file(dir + "/keep.pbm", "kept");
    run_options options;
    options.directory = dir;
    for (const char* value : {"--max-pixels=", "--max-pixels=abc", "--max-pixels=-1",
                              "--max-pixels=1e6", "--max-pixels=18446744073709551616"}) {
        run_result result = run_unjbig({value, "in.jbg", "keep.pbm"}, options);
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, "unjbig:  See man page for details.") << value;
        EXPECT_EQ(read_file(dir + "/keep.pbm"), "kept") << value;
    }
}

}
