// The line path against the full decoder's run (the test build sending
// every input that way): for every single-layer image, valid or broken,
// the same output, messages and exit status, and the path each run took;
// and fax streams of unknown length, which only the line path converts.
#include "decode/line_path.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// What a decoder made of an input: its result and, when it succeeded, the
// size and the packed rows.
struct decoded {
    int result = JBG_EAGAIN;
    unsigned long width = 0;
    unsigned long height = 0;
    bytes rows;
    bool ok() const { return result == JBG_EOK || result == JBG_EOK_INTR; }
    bool operator==(const decoded&) const = default;
};

// The full decoder, fed as the run feeds it: bytes after the end of the
// image go in as well.
decoded full_decoder(bytes input)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    decoded d;
    std::size_t at = 0;
    while (at < input.size() && (d.result == JBG_EAGAIN || d.result == JBG_EOK)) {
        std::size_t consumed = 0;
        d.result = jbg_dec_in(&state, input.data() + at, input.size() - at, &consumed);
        if (consumed == 0)
            break;
        at += consumed;
    }
    if (d.ok()) {
        d.result = JBG_EOK;
        d.width = jbg_dec_getwidth(&state);
        d.height = jbg_dec_getheight(&state);
        const unsigned char* plane = jbg_dec_getimage(&state, 0);
        d.rows.assign(plane, plane + jbg_dec_getsize(&state));
    }
    jbg_dec_free(&state);
    return d;
}

int keep_row(const jbg85_dec_state*, unsigned char* row, std::size_t len,
             unsigned long, void* rows)
{
    auto* kept = static_cast<bytes*>(rows);
    kept->insert(kept->end(), row, row + len);
    return 0;
}

// The line decoder as the line path uses it: its copy of the header, the
// private DP table skipped, nothing allowed after the image.
decoded line_decoder(const bytes& input)
{
    decoded d;
    unsigned char header[bih_size];
    std::size_t skip = line_decoder_header(input.data(), header);
    if (input.size() < bih_size + skip)
        return d;
    bytes buffer(3 * ((bih_field(input.data() + 4) + 7) / 8) + 1);
    jbg85_dec_state state;
    jbg85_dec_init(&state, buffer.data(), buffer.size(), keep_row, &d.rows);
    std::size_t consumed = 0;
    d.result = jbg85_dec_in(&state, header, bih_size, &consumed);
    std::size_t at = bih_size + skip;
    while (d.result == JBG_EAGAIN && at < input.size()) {
        d.result = jbg85_dec_in(&state, const_cast<unsigned char*>(input.data()) + at,
                                input.size() - at, &consumed);
        at += consumed;
    }
    if (d.result != JBG_EOK || at != input.size())
        return {};
    d.width = state.x0;
    d.height = state.y0;
    return d;
}

bytes as_bytes(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

// Every order byte and every option byte, on a small image with and
// without the two-line template and typical prediction: wherever the line
// path takes the header, a line decoder that succeeds must give exactly
// the full decoder's image. (Where it fails, the line path gives the
// input to the full decoder.) This is how the order rule was found.
TEST(LinePathRule, LineDecoderAgreesWithFullDecoderOnEveryHeaderItTakes)
{
    bitmap_image image = test_bitmap(23, 13, 5);
    int taken = 0;
    int decoded_by_both = 0;
    for (const char* options : {"0", "72"}) {
        bytes base = as_bytes(encode(to_pbm(image), {"-s", "4", "-o", "0", "-O", options}));
        for (int order = 0; order < 256; ++order) {
            for (int option = 0; option < 256; ++option) {
                bytes input = base;
                input[18] = static_cast<unsigned char>(order);
                input[19] = static_cast<unsigned char>(option);
                if ((option & JBG_DPON) && (option & JBG_DPPRIV) && !(option & JBG_DPLAST)) {
                    bytes table(private_dp_table_size);
                    for (std::size_t i = 0; i < table.size(); ++i)
                        table[i] = static_cast<unsigned char>(i * 7);
                    input.insert(input.begin() + bih_size, table.begin(), table.end());
                }
                if (!line_path_takes(read_bih(input.data()), run_settings {}))
                    continue;
                ++taken;
                decoded line = line_decoder(input);
                if (!line.ok())
                    continue;
                ++decoded_by_both;
                ASSERT_EQ(line, full_decoder(input)) << "order " << order << " options " << option;
            }
        }
    }
    // Order bytes 0-15 but the four the full decoder rejects, every option
    // byte without the reserved bit, for both pictures.
    EXPECT_EQ(taken, 2 * 12 * 128);
    // Option bits that change the coding (TPBON, LRLTWO) make the patched
    // images undecodable; the others decode.
    EXPECT_GE(decoded_by_both, 2 * 12 * 32);
}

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

// paths: what the free run's paths must log.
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
        EXPECT_EQ(line.paths, paths) << where;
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
    identity_case{"StripesOf1", encoded(61, 40, {"-s", "1"}), {}},
    identity_case{"StripesOf1NoPrediction", encoded(61, 40, {"-s", "1", "-O", "0"}), {}},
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
    identity_case{"VariableLengthNoNewlen", encoded(61, 40, {"-O", "32"}), {}, given_back},
    identity_case{"VariableLengthNewlen", encoded(61, 40, {"-T", "-Y", "100", "-s", "8"}), {}, given_back},
    // The full decoder fails this one (NEWLEN after the last row of the
    // only stripe); the line decoder would take it.
    // A height the full decoder refuses on its face, without VLENGTH: the
    // line decoder streamed rows for it until the input ended.
    identity_case{"HeightOfAllOnesWithoutVariableLength",
                  read_file(std::string(SOURCE_DIR) +
                            "/tests/regressions/height-of-all-ones-without-vlength.fuzz").substr(1),
                  {}, given_back},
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
// stream of unknown length the line decoder takes it and reports what it
// finds, at once (three rows of 128 MiB are never touched).
TEST(FaxStream, HugeWidthOfUnknownLengthGetsTheDecodersVerdict)
{
    std::string huge = make_header(0, 0, 1, 1u << 30, 1000, 128, 0, 0, 0, JBG_VLENGTH);
    run_options options;
    options.input = huge + "junk";
    options.timeout_seconds = 10;
    run_result result = run_unjbig({}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Problem with input file '<stdin>': "
                          "Unexpected end of input data stream\n");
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
