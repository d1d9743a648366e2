// Round trips: draw an image, encode it with the options under test, convert
// it with unjbig and compare pixel for pixel.
#include "fixtures.h"
#include "conversion/library/jbig_kit.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One image size and the encoder options to try on it. The name becomes part of the test's name,
// so it must be unique within its suite and made of characters GoogleTest accepts there.
struct roundtrip_case {
    const char* name;
    unsigned long width;
    unsigned long height;
    std::vector<std::string> encoder_options;
};

// GoogleTest finds this by argument type and prints the name in failure messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const roundtrip_case& c, std::ostream* os)
{
    *os << c.name;
}

class RoundTrip : public testing::TestWithParam<roundtrip_case> {};

TEST_P(RoundTrip, PixelsComeBackExactly)
{
    const roundtrip_case& c = GetParam();
    // The last argument comes from the size alone, so a case passes the same values on every run.
    bitmap_image image = test_bitmap(c.width, c.height, static_cast<unsigned>(c.width + c.height));
    run_options options;
    options.input = encode(to_pbm(image), c.encoder_options);
    run_result result = run_unjbig({}, options);
    // Stops here on failure, as there would be no usable image to parse below.
    ASSERT_EQ(result.status, 0) << result.err;
    // The whole of standard error is compared, so an extra warning fails the case too.
    EXPECT_EQ(result.err, "unjbig: WRITING PBM FILE\n");
    EXPECT_EQ(parse_pbm(result.out), image);
    // Binary PBM exactly as a reader expects it, pad bits included.
    EXPECT_EQ(result.out, to_pbm(image));
}

// Encoder defaults with varied sizes: widths with and without pad bits, single rows, columns and
// pixels, and very long or tall images. Width 13, for example, fills 2 bytes a row with 3 pad
// bits.
INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip, testing::Values(
    roundtrip_case{"Width1", 1, 5, {}},
    roundtrip_case{"Width7", 7, 5, {}},
    roundtrip_case{"Width8", 8, 5, {}},
    roundtrip_case{"Width9", 9, 5, {}},
    roundtrip_case{"Width13", 13, 11, {}},
    roundtrip_case{"Width64", 64, 3, {}},
    roundtrip_case{"Height1", 200, 1, {}},
    roundtrip_case{"SinglePixel", 1, 1, {}},
    roundtrip_case{"Wide", 5003, 3, {}},
    roundtrip_case{"Tall", 3, 4001, {}},
    roundtrip_case{"Page", 1237, 1754, {}}
), [](const auto& info) { return std::string(info.param.name); });

// Sizes stay small and the options vary. Both 61 and 77 leave 3 pad bits a row. The value 72 after
// -O is 64 + 8, the two-line template together with the typical prediction that 8 turns on alone.
// Deterministic and differential prediction work between layers, so those cases ask for layers
// with -d.
INSTANTIATE_TEST_SUITE_P(EncoderOptions, RoundTrip, testing::Values(
    // libjbig's own encoder and decoder disagree on single-layer images
    // with one-line stripes, so one-line stripes are tried with a layer.
    roundtrip_case{"StripeOfOneLineWithLayer", 61, 40, {"-s", "1", "-d", "1"}},
    roundtrip_case{"StripesOfTwoLines", 61, 40, {"-s", "2"}},
    roundtrip_case{"StripesOfFiveLines", 61, 40, {"-s", "5"}},
    roundtrip_case{"NoOptions", 61, 40, {"-O", "0"}},
    roundtrip_case{"TypicalPredictionOnly", 61, 40, {"-O", "8"}},
    roundtrip_case{"DeterministicPredictionOnly", 61, 40, {"-d", "2", "-O", "4"}},
    roundtrip_case{"DifferentialTypicalPrediction", 61, 40, {"-d", "2", "-O", "16"}},
    roundtrip_case{"TwoLineTemplate", 61, 40, {"-O", "72"}},
    roundtrip_case{"AdaptiveTemplateMoves", 300, 120, {"-m", "8", "-s", "8"}},
    roundtrip_case{"WideAdaptiveTemplateMoves", 300, 120, {"-m", "127", "-s", "16"}},
    roundtrip_case{"OneLayer", 77, 51, {"-d", "1"}},
    roundtrip_case{"FourLayers", 77, 51, {"-d", "4", "-s", "2"}},
    roundtrip_case{"LayersOrderNone", 77, 51, {"-d", "3", "-o", "0"}},
    roundtrip_case{"LayersOrderSmid", 77, 51, {"-d", "3", "-o", "1"}},
    roundtrip_case{"LayersOrderIleave", 77, 51, {"-d", "3", "-o", "2"}},
    roundtrip_case{"LayersOrderSeq", 77, 51, {"-d", "0", "-o", "4"}}
), [](const auto& info) { return std::string(info.param.name); });

// What the decoder itself reports for a BIE under size limits: the
// reference the tool's output must match.
bitmap_image decode_directly(const std::string& bie, unsigned long max_width,
                             unsigned long max_height)
{
    // The order of calls matters: the limits must be set after init, which resets them, and before
    // the first data, because the decoder applies them when it reads the header.
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, max_width, max_height);
    // The decoder takes a pointer to unsigned char, which a std::string does not give.
    std::vector<unsigned char> bytes(bie.begin(), bie.end());
    std::size_t consumed = 0;
    int result = jbg_dec_in(&state, bytes.data(), bytes.size(), &consumed);
    // JBG_EOK_INTR is the success code for a decoder that stopped at a size limit before the last
    // layer.
    EXPECT_TRUE(result == JBG_EOK || result == JBG_EOK_INTR) << result;
    bitmap_image image;
    // After an early stop these give the size of the layer reached, not of the full image.
    image.width = jbg_dec_getwidth(&state);
    image.height = jbg_dec_getheight(&state);
    // The plane belongs to the decoder state, so its pixels are copied out before jbg_dec_free
    // releases it.
    const unsigned char* plane = jbg_dec_getimage(&state, 0);
    std::size_t stride = (image.width + 7) / 8;
    // Unpacks the bits to one byte a pixel, highest bit first: x = 9 is bit 6 of byte 1.
    for (unsigned long y = 0; y < image.height; ++y)
        for (unsigned long x = 0; x < image.width; ++x)
            image.pixels.push_back((plane[y * stride + x / 8] >> (7 - x % 8)) & 1);
    jbg_dec_free(&state);
    return image;
}

// The limits are command-line arguments for the tool, given as pairs of an option and its value.
struct limit_case {
    const char* name;
    std::vector<std::string> limits;
    unsigned long width;   // the layer the decoder stops at
    unsigned long height;
    // Cases that leave this out get 3 doublings; the last ones replace it to turn early stopping
    // off.
    std::vector<std::string> encoding = {"-d", "3", "-s", "4"};
};

class SizeLimits : public testing::TestWithParam<limit_case> {};

// A 403 x 301 image, by default of 3 doublings: the layers are 51 x 38,
// 101 x 76, 202 x 151 and the full size.
TEST_P(SizeLimits, WriteTheLayerTheDecoderStopsAt)
{
    const limit_case& c = GetParam();
    const std::string bie = encode(to_pbm(test_bitmap(403, 301, 7)), c.encoding);
    run_options options;
    options.input = bie;
    std::vector<std::string> arguments = c.limits;
    run_result result = run_unjbig(arguments, options);
    ASSERT_EQ(result.status, 0) << result.err;
    bitmap_image written = parse_pbm(result.out);
    EXPECT_EQ(written.width, c.width);
    EXPECT_EQ(written.height, c.height);
    // A side without a limit gets the largest unsigned long, which no image exceeds.
    unsigned long max_width = static_cast<unsigned long>(-1), max_height = max_width;
    // Walks the pairs; -x sets the width limit and any other option the height limit. The i + 1
    // test ends the loop at once for an empty list.
    for (std::size_t i = 0; i + 1 < c.limits.size(); i += 2)
        (c.limits[i] == "-x" ? max_width : max_height) = std::stoul(c.limits[i + 1]);
    EXPECT_EQ(written, decode_directly(bie, max_width, max_height));
}

// The largest layer that fits both limits is expected. With -x 300 -y 100 the 202 x 151 layer fits
// in width but not in height, so 101 x 76 comes out. A limit equal to a layer's size still admits
// it, and the lowest layer is written even when it exceeds the limits.
INSTANTIATE_TEST_SUITE_P(Progressive, SizeLimits, testing::Values(
    limit_case{"NoLimit", {}, 403, 301},
    limit_case{"WidthStopsAtSecondLayer", {"-x", "101"}, 101, 76},
    limit_case{"HeightStopsAtThirdLayer", {"-y", "200"}, 202, 151},
    limit_case{"BothLimits", {"-x", "300", "-y", "100"}, 101, 76},
    limit_case{"BelowLowestLayerGivesLowest", {"-x", "10", "-y", "10"}, 51, 38},
    limit_case{"ExactFullSize", {"-x", "403", "-y", "301"}, 403, 301},
    // The decoder stops early only for an order with ILEAVE or SMID.
    limit_case{"OrderWithoutIleaveOrSmidComesOutWhole", {"-x", "50"}, 403, 301, {"-d", "3", "-s", "4", "-o", "0"}},
    limit_case{"OneLayerComesOutWhole", {"-x", "50", "-y", "50"}, 403, 301, {"-s", "4"}}
), [](const auto& info) { return std::string(info.param.name); });

TEST(SampleImage, ShippedExampleConvertsToItsSource)
{
    // The input is named as an argument here, where the tests above send it through the run
    // options. The output must match the shipped bitmap byte for byte.
    run_result result = run_unjbig({std::string(SOURCE_DIR) + "/examples/sample.jbg"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, read_file(std::string(SOURCE_DIR) + "/examples/sample.pbm"));
}

}
