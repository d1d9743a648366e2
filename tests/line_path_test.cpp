// The line path against the full decoder's run (the test build sending
// every input that way): for every single-layer image, valid or broken,
// the same output, messages and exit status, and the path each run took;
// and fax streams of unknown length, which only the line path converts.
#include "fixtures.h"
#include "conversion/header/bih.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Identity: the test build free to choose its path, and sent the full
// decoder's way, on the same input and command line.

enum class route { file_to_file, pipe_to_pipe, redirected_to_redirected };

struct outcome {
    run_result result;
    std::string output; // the output file, or standard output
    std::string paths;  // what the run's paths logged
};

outcome convert(bool reference, const std::string& input, route how,
                const std::vector<std::string>& extra)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", input);
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 20;
    std::vector<std::string> arguments = extra;
    if (how == route::file_to_file) {
        arguments.insert(arguments.end(), {"in.jbg", "out.pbm"});
    } else if (how == route::pipe_to_pipe) {
        options.input = input;
    } else {
        options.stdin_path = dir + "/in.jbg";
        options.stdout_path = dir + "/out.pbm";
    }
    outcome o;
    o.result = run_hooked(arguments, options, reference, &o.paths);
    o.output = how == route::pipe_to_pipe ? o.result.out : read_file(dir + "/out.pbm");
    return o;
}

// paths: what the free run's paths must log, or either of two logs
// joined by '|'.
bool logged_as(const std::string& log, const std::string& paths)
{
    std::size_t bar = paths.find('|');
    if (bar == std::string::npos)
        return log == paths;
    return log == paths.substr(0, bar) || log == paths.substr(bar + 1);
}

void expect_same(const std::string& input, const std::vector<std::string>& extra,
                 const std::string& paths)
{
    for (route how : {route::file_to_file, route::pipe_to_pipe, route::redirected_to_redirected}) {
        outcome line = convert(false, input, how, extra);
        outcome reference = convert(true, input, how, extra);
        int where = static_cast<int>(how);
        EXPECT_EQ(line.result.signal, 0) << where;
        EXPECT_FALSE(line.result.timed_out) << where;
        EXPECT_EQ(line.result.status, reference.result.status) << where;
        EXPECT_EQ(line.result.err, reference.result.err) << where;
        EXPECT_EQ(line.result.out, reference.result.out) << where;
        EXPECT_TRUE(line.output == reference.output) << where;
        EXPECT_TRUE(logged_as(line.paths, paths)) << where << ": " << line.paths;
        EXPECT_EQ(reference.paths, "full decoder\n") << where;
    }
}

// A marker segment put in right after the header.
std::string after_header(const std::string& bie, const std::string& segment)
{
    return bie.substr(0, bih_size) + segment + bie.substr(bih_size);
}

// DPON and DPPRIV set and a private table of 1728 bytes after the header.
std::string with_private_table(std::string bie)
{
    bie[19] = static_cast<char>((bie[19] | JBG_DPON | JBG_DPPRIV) & ~JBG_DPLAST);
    std::string table(private_dp_table_size, '\0');
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<char>(i % 3);
    return after_header(bie, table);
}

std::string encoded(unsigned long width, unsigned long height,
                    const std::vector<std::string>& options = {})
{
    return encode(to_pbm(test_bitmap(width, height, static_cast<unsigned>(width * 3 + height))),
                  options);
}

// What the free run's paths log.
const std::string taken = "line\n";
const std::string given_back = "line gave back\nfull decoder\n";
const std::string not_taken = "full decoder\n";
// The library's encoder does not write the same stream for one-row
// stripes on every machine, and some of its streams the full decoder
// refuses; ours then gives them back.
const std::string taken_or_given_back = taken + "|" + given_back;

struct identity_case {
    const char* name;
    std::string input;
    std::vector<std::string> arguments;
    std::string paths = taken;
};

void PrintTo(const identity_case& c, std::ostream* os)
{
    *os << c.name;
}

class SameAsFullDecoder : public testing::TestWithParam<identity_case> {};

TEST_P(SameAsFullDecoder, OutputMessagesAndStatus)
{
    expect_same(GetParam().input, GetParam().arguments, GetParam().paths);
}

const std::string& page()
{
    static const std::string bie = encoded(300, 200, {"-s", "16"});
    return bie;
}

std::string flipped(std::string bie, std::size_t at)
{
    bie[at] = static_cast<char>(bie[at] ^ 0x5a);
    return bie;
}

// libjbig 2.1's encoder and decoders disagree on some single-layer images
// with one-line stripes; whatever comes of them must come the same way.
INSTANTIATE_TEST_SUITE_P(Images, SameAsFullDecoder, testing::Values(
    identity_case{"StripesOf1", encoded(61, 40, {"-s", "1"}), {}, taken_or_given_back},
    identity_case{"StripesOf1NoPrediction", encoded(61, 40, {"-s", "1", "-O", "0"}), {}, taken_or_given_back},
    identity_case{"StripesOf2", encoded(61, 40, {"-s", "2"}), {}},
    identity_case{"StripesOf128", encoded(61, 400, {"-s", "128"}), {}},
    identity_case{"Height1", encoded(61, 1), {}},
    identity_case{"Height2", encoded(61, 2), {}},
    identity_case{"Width1", encoded(1, 30), {}},
    identity_case{"Width7", encoded(7, 30), {}},
    identity_case{"Width8", encoded(8, 30), {}},
    identity_case{"Width9", encoded(9, 30), {}},
    identity_case{"Width1729", encoded(1729, 60, {"-s", "8"}), {}},
    identity_case{"TypicalPrediction", encoded(61, 40, {"-O", "8"}), {}},
    identity_case{"TwoLineTemplate", encoded(61, 40, {"-O", "64"}), {}},
    identity_case{"AdaptiveTemplateMoves", encoded(300, 120, {"-m", "8", "-s", "8"}), {}},
    identity_case{"ManyAdaptiveTemplateMoves", encoded(300, 120, {"-m", "127", "-s", "60"}), {}},
    identity_case{"Comment", after_header(page(), std::string("\xff\x07\0\0\0\5hello", 11)), {}},
    identity_case{"PrivateTable", with_private_table(page()), {}},
    identity_case{"OrderNone", encoded(61, 40, {"-o", "0"}), {}},
    identity_case{"OrderHitoloSeq", encoded(61, 40, {"-o", "12"}), {}},
    identity_case{"OrderIleave", encoded(61, 40, {"-o", "2"}), {}},
    // The encoder writes SMID alone as SMID with ILEAVE.
    identity_case{"OrderSmid", encoded(61, 40, {"-o", "1"}), {}},
    identity_case{"OrderReservedBit", [] { std::string b = page(); b[18] |= 0x10; return b; }(), {}, not_taken},
    identity_case{"VariableLengthNoNewlen", encoded(61, 40, {"-O", "32"}), {}},
    identity_case{"VariableLengthNewlen", encoded(61, 40, {"-T", "-Y", "100", "-s", "8"}), {}},
    // A height the full decoder refuses on its face, without VLENGTH: the
    // line path once streamed rows for it until the input ended.
    identity_case{"HeightOfAllOnesWithoutVariableLength",
                  read_file(std::string(SOURCE_DIR) +
                            "/tests/regressions/height-of-all-ones-without-vlength.fuzz").substr(1),
                  {}, given_back},
    // The full decoder fails this one (NEWLEN after the last row of the
    // only stripe); ours would take it, so it is given back.
    identity_case{"VariableLengthNewlenOneStripe", encoded(13, 7, {"-T", "-Y", "12", "-O", "8"}), {}, given_back},
    identity_case{"LineEncoder", encoded(1728, 90, {"-T", "-O", "72", "-m", "8"}), {}},
    identity_case{"Plain", page(), {"--plain"}},
    identity_case{"Quiet", page(), {"--quiet"}},
    identity_case{"SizeLimits", page(), {"-x", "1", "-y", "1"}},
    identity_case{"FirstPlane", page(), {"-p", "0"}},
    identity_case{"MissingPlane", page(), {"-p", "1"}, not_taken}
), [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Failures, SameAsFullDecoder, testing::Values(
    identity_case{"CutInHeader", page().substr(0, 12), {}, not_taken},
    identity_case{"CutAfterHeader", page().substr(0, 20), {}, given_back},
    identity_case{"CutEarly", page().substr(0, 60), {}, given_back},
    identity_case{"CutHalfway", page().substr(0, page().size() / 2), {}, given_back},
    identity_case{"CutLastByte", page().substr(0, page().size() - 1), {}, given_back},
    identity_case{"CutPlain", page().substr(0, page().size() / 2), {"--plain"}, given_back},
    identity_case{"CutInPrivateTable", with_private_table(page()).substr(0, 900), {}, given_back},
    // A byte changed inside a stripe whose length it leaves alone: other
    // pixels, no fault.
    identity_case{"FlippedByte", flipped(page(), 100), {}},
    identity_case{"FlippedHeaderWidth", flipped(page(), 7), {}, given_back},
    identity_case{"TrailingBytes", page() + "trailing", {}, given_back},
    identity_case{"TrailingZero", page() + std::string(1, '\0'), {}, given_back},
    identity_case{"TrailingBlock", page() + std::string(9000, 'x'), {}, given_back},
    identity_case{"Abort", after_header(page(), "\xff\x04"), {}, given_back},
    identity_case{"AbortLater", page().substr(0, 200) + "\xff\x04" + page().substr(200), {}, given_back},
    identity_case{"HugeWidth", make_header(0, 0, 1, 1u << 30, 1u << 20, 128) + "junk", {}, given_back}
), [](const auto& info) { return std::string(info.param.name); });

// A full output: the same message after the same note.
TEST(SameAsFullDecoder, FullDevice)
{
    for (bool named : {true, false}) {
        std::string dir = scratch_directory();
        write_file(dir + "/in.jbg", page());
        run_options options;
        options.directory = dir;
        std::vector<std::string> arguments {"in.jbg"};
        if (named)
            arguments.push_back("/dev/full");
        else
            options.stdout_path = "/dev/full";
        run_result line = run_hooked(arguments, options, false);
        run_result reference = run_hooked(arguments, options, true);
        EXPECT_EQ(line.status, 1);
        EXPECT_EQ(line.status, reference.status);
        EXPECT_EQ(line.err, reference.err);
    }
}

// ---------------------------------------------------------------------------
// Fax streams of unknown length: YD = 0xFFFFFFFF in the header and the real
// height in a NEWLEN marker, from the library's own line encoder.

const bitmap_image& fax_page()
{
    static const bitmap_image image = test_bitmap(1728, 300, 11);
    return image;
}

const std::string& fax_stream()
{
    static const std::string bie = encode(to_pbm(fax_page()), {"-T", "-Y", "0xffffffff", "-O", "8"});
    return bie;
}

TEST(FaxStream, UnknownLengthConvertsFromFileAndStdinToFileAndStdout)
{
    ASSERT_EQ(bih_field(reinterpret_cast<const unsigned char*>(fax_stream().data()) + 8),
              0xffffffffu);
    for (route how : {route::file_to_file, route::pipe_to_pipe, route::redirected_to_redirected}) {
        outcome o = convert(false, fax_stream(), how, {});
        EXPECT_EQ(o.result.status, 0) << o.result.err;
        EXPECT_EQ(o.result.err, "unjbig: WRITING PBM FILE\n");
        EXPECT_TRUE(o.output == to_pbm(fax_page())) << static_cast<int>(how);
    }
    // The full decoder's run cannot hold such a header at all.
    outcome reference = convert(true, fax_stream(), route::pipe_to_pipe, {});
    EXPECT_EQ(reference.result.status, 1);
    EXPECT_EQ(convert(false, fax_stream(), route::pipe_to_pipe, {}).paths, taken);
}

// The same page coded as one stripe (L0 = 0xFFFFFFFF): the stripe's data
// ends, then SDNORM, the NEWLEN that gives the height and an empty
// stripe. The NEWLEN must be read before the rest of the stripe would be
// decoded from zeros (2^32 - 1 rows: refused over the pixel limit once).
// So too the smallest such stream: an empty stripe, NEWLEN(100), an empty
// stripe, 100 white rows.
TEST(FaxStream, UnknownLengthInOneStripeConverts)
{
    const bitmap_image white {1728, 100, std::vector<unsigned char>(1728 * 100)};
    const std::string smallest = make_header(0, 0, 1, 1728, 0xffffffff, 0xffffffff, 0, 0, 0,
                                             JBG_VLENGTH | JBG_TPBON) +
                                 std::string("\xff\x02\xff\x05\x00\x00\x00\x64\xff\x02", 10);
    const struct {
        std::string bie;
        std::string pbm;
    } streams[] = {
        {encode(to_pbm(fax_page()), {"-T", "-Y", "0xffffffff", "-s", "0xffffffff", "-O", "8"}),
         to_pbm(fax_page())},
        {smallest, to_pbm(white)},
    };
    for (const auto& stream : streams) {
        ASSERT_EQ(bih_field(reinterpret_cast<const unsigned char*>(stream.bie.data()) + 12),
                  0xffffffffu);
        for (route how : {route::file_to_file, route::pipe_to_pipe, route::redirected_to_redirected}) {
            outcome o = convert(false, stream.bie, how, {});
            EXPECT_EQ(o.result.status, 0) << o.result.err;
            EXPECT_TRUE(o.output == stream.pbm) << static_cast<int>(how);
            EXPECT_EQ(o.paths, taken);
        }
        // Without its last stripe end the stream is cut short.
        outcome cut = convert(false, stream.bie.substr(0, stream.bie.size() - 2), route::pipe_to_pipe, {});
        EXPECT_EQ(cut.result.err,
                  "unjbig: Problem with input file '<stdin>': Unexpected end of input data stream\n");
        EXPECT_EQ(cut.output, "");
    }
}

// A stream of unknown length that the full decoder cannot hold is judged
// by our decoder alone, in the full decoder's words for each fault.
TEST(FaxStream, UnknownLengthRefusedInTheDecodersWords)
{
    const std::string header = make_header(0, 0, 1, 1728, 0xffffffff, 0xffffffff, 0, 0, 0,
                                            JBG_VLENGTH | JBG_TPBON);
    const struct {
        std::string after_a_stripe;
        const char* text;
    } faults[] = {
        {std::string("\xff\x0d\x00\x00", 4), "Unknown marker segment encountered"},
        {std::string("\xff\x04\x00\x00", 4), "ABORT marker segment encountered"},
    };
    for (const auto& fault : faults) {
        const std::string bie = header + std::string("\xff\x02", 2) + fault.after_a_stripe;
        outcome o = convert(false, bie, route::pipe_to_pipe, {});
        EXPECT_EQ(o.result.status, 1);
        EXPECT_EQ(o.result.err,
                  std::string("unjbig: Problem with input file '<stdin>': ") + fault.text + "\n");
        EXPECT_EQ(o.output, "");
        EXPECT_EQ(o.paths, taken);
    }
}

TEST(FaxStream, CutShortFailsWithTheDecodersMessageAndNoOutput)
{
    const std::string cut = fax_stream().substr(0, fax_stream().size() / 2);
    for (route how : {route::file_to_file, route::pipe_to_pipe, route::redirected_to_redirected}) {
        outcome o = convert(false, cut, how, {});
        EXPECT_EQ(o.result.status, 1);
        std::string name = how == route::file_to_file ? "in.jbg" : "<stdin>";
        EXPECT_EQ(o.result.err, "unjbig: Problem with input file '" + name +
                                    "': Unexpected end of input data stream\n");
        EXPECT_EQ(o.output, "");
    }
}

// The full decoder's run refuses a header of width 2^30 for memory; as a
// stream of unknown length it passes the pixel limit with its first row,
// and is refused at once, before room for its rows is taken.
TEST(FaxStream, HugeWidthOfUnknownLengthIsRefusedAtOnce)
{
    std::string huge = make_header(0, 0, 1, 1u << 30, 1000, 128, 0, 0, 0, JBG_VLENGTH);
    run_options options;
    options.input = huge + "junk";
    options.timeout_seconds = 10;
    std::string paths;
    run_result result = run_hooked({}, options, false, &paths);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Problem with input file '<stdin>': image has more than "
                          "268435456 pixels (--max-pixels=N sets the limit, 0 lifts it)\n");
    EXPECT_EQ(paths, taken);
    EXPECT_EQ(run_hooked({}, options, true).err,
              "unjbig: Problem with input file '<stdin>': Not enough memory available\n");
}

#ifndef UNJBIG_SANITIZE
// Rows of a stream of unknown length are kept until its end; when they do
// not fit under ulimit -v the run is refused, not aborted.
TEST(FaxStream, RowsBeyondTheAddressLimitAreRefused)
{
    bitmap_image wide {100000, 2000, std::vector<unsigned char>(100000ul * 2000)};
    for (unsigned long y = 0; y < wide.height; ++y)
        wide.pixels[y * wide.width + y * 7] = 1;
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", encode(to_pbm(wide), {"-T", "-Y", "0xffffffff"}));
    run_options options;
    options.directory = dir;
    // The 2000 rows take 25 MB.
    options.address_limit = 24ul << 20;
    run_result result = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "unjbig: Problem with input file 'in.jbg': Not enough memory available\n");
    EXPECT_TRUE(read_file(dir + "/out.pbm").empty());

    // A short page of the same width fits.
    wide.height = 100;
    wide.pixels.resize(wide.width * wide.height);
    write_file(dir + "/in.jbg", encode(to_pbm(wide), {"-T", "-Y", "0xffffffff"}));
    result = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir + "/out.pbm") == to_pbm(wide));
}
#endif

}
