// Our decoder for progressive planes against JBIG-KIT: the resolution
// reduction and the default deterministic-prediction table entry by entry,
// images of every kind the full decoder takes compared layer by layer
// (jbg_dec_maxsize stops it at each), marker segments put in, and broken
// inputs: wherever ours returns JBG_EOK, the full decoder fed the same
// bytes ends at the same byte with the same rows.
#include "libunjbig/src/decoder.h"
#include "libunjbig/src/planes.h"
#include "libunjbig/src/prediction_tables.h"
#include "decoder_support.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Images and their encodings.

// Noise of the given density (in 16ths) over a page of shapes: rows that
// typical prediction tells whole, rows it cannot, edges for deterministic
// prediction.
bitmap_image shapes(unsigned long width, unsigned long height, unsigned seed, unsigned noise)
{
    bitmap_image image {width, height, std::vector<unsigned char>(width * height)};
    random_bits random {seed};
    unsigned long cell = 3 + random.below(9);
    for (unsigned long y = 0; y < height; ++y)
        for (unsigned long x = 0; x < width; ++x) {
            bool shape = ((x / cell + y / (cell + 2)) % 3 == 0) && (x / 40 + y / 30) % 4 != 1;
            image.pixels[y * width + x] = shape != (random.below(16) < noise);
        }
    return image;
}

struct encoding {
    unsigned layers = 1;   // D: resolution doublings
    int order = JBG_ILEAVE | JBG_SMID;
    int options = 0;       // header options, and JBG_SDRST
    unsigned long l0 = 0;  // 0: the encoder's choice
    int mx = 0;
};

// The full encoder, one plane, layers 0 to D.
bytes encode_layers(const bitmap_image& image, const encoding& e)
{
    return encode_bitmap(image, e.layers, e.order, e.options, e.l0, e.mx);
}

// The header's options changed, a private table put in or taken out as
// they call for.
bytes with_options(const bytes& bie, int options, const bytes& table = {})
{
    bytes changed = bie;
    if (has_private_dp_table(read_bih(changed.data())))
        changed.erase(changed.begin() + bih_size, changed.begin() + bih_size + private_dp_table_size);
    changed[19] = static_cast<unsigned char>(options);
    if (has_private_dp_table(read_bih(changed.data())))
        changed = inserted(changed, bih_size, table);
    return changed;
}

// ---------------------------------------------------------------------------
// The two decoders.

constexpr int declined = -100; // the header is not ours to take

// The sides of a layer of the image of header.
std::uint32_t layer_width(const bih& header, unsigned layer)
{
    return halved(header.width, header.highest_layer - layer);
}

std::uint32_t layer_height(const bih& header, unsigned layer)
{
    return halved(header.height, header.highest_layer - layer);
}

// Whether ours takes the header as a progressive image's.
bool progressive_takes(const bih& header)
{
    const unjbig_header h = library_header(header);
    return header.highest_layer >= 1 && unjbig_check_header(&h) == UNJBIG_DONE;
}

// Ours (the library's) on a one-plane BIE, stopped where the full decoder
// stops under the limits (JBG_EOK_INTR there, as the full decoder says),
// fed block by block, its rows in the form asked for.
decoded our_decoder_in(row_form form, const bytes& input, unsigned long max_width,
                       unsigned long max_height, std::size_t block)
{
    if (input.size() < bih_size || !progressive_takes(read_bih(input.data()))) {
        decoded d;
        d.result = declined;
        return d;
    }
    library_call call;
    call.block = block;
    call.form = form;
    call.max_width = max_width;
    call.max_height = max_height;
    decoded d = library_decoder(input, call);
    if (!complete(d.result))
        d.width = d.height = 0;
    return d;
}

// Ours as the tool runs it (each row's form by the cost of the row
// before), which must give what it gives with every row's decisions
// branching and with every row's flat.
decoded our_decoder(const bytes& input, unsigned long max_width = 0, unsigned long max_height = 0,
                    std::size_t block = 8192)
{
    decoded d = our_decoder_in(row_form::by_cost, input, max_width, max_height, block);
    EXPECT_EQ(our_decoder_in(row_form::branching, input, max_width, max_height, block), d) << "branching";
    EXPECT_EQ(our_decoder_in(row_form::flat, input, max_width, max_height, block), d) << "flat";
    return d;
}

// ---------------------------------------------------------------------------
// The tables, confirmed against the library.

// The reduction of each pixel of a layer, as the tables define it: from
// the 3 x 3 pixels around (2i, 2j) -- white beyond the left, top and right
// edges, the last row again below the bottom one -- and the pixels already
// reduced above and to the left (white beyond the edges).
bytes reduced_layer(const bitmap_image& image)
{
    unsigned long width = (image.width + 1) / 2;
    unsigned long height = (image.height + 1) / 2;
    bytes low(width * height);
    auto high = [&](long x, long y) -> unsigned {
        if (x < 0 || y < 0 || x >= static_cast<long>(image.width))
            return 0;
        y = std::min(y, static_cast<long>(image.height) - 1);
        return image.pixels[static_cast<unsigned long>(y) * image.width + static_cast<unsigned long>(x)];
    };
    auto reduced = [&](long i, long j) -> unsigned {
        return i < 0 || j < 0 ? 0 : low[static_cast<unsigned long>(j) * width + static_cast<unsigned long>(i)];
    };
    for (unsigned long j = 0; j < height; ++j)
        for (unsigned long i = 0; i < width; ++i) {
            auto x = static_cast<long>(2 * i);
            auto y = static_cast<long>(2 * j);
            unsigned index = 0;
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx)
                    index = index << 1 | high(x + dx, y + dy);
            auto li = static_cast<long>(i);
            auto lj = static_cast<long>(j);
            index = index << 3 | reduced(li - 1, lj - 1) << 2 | reduced(li, lj - 1) << 1 | reduced(li - 1, lj);
            low[j * width + i] = unjbig_lib::reduced_pixel(index) ? 1 : 0;
        }
    return low;
}

// The reduction against the library's encoder: its layer 0 of two-layer
// encodings (one stripe, so that no stripe edge comes in), decoded by the
// full decoder stopped at that layer, on pictures of every density. Every
// index reached agrees; nearly all are reached (those that are not, no
// image reaches).
TEST(ResolutionReduction, AsTheLibrarysEncoderReducesEveryIndexItReaches)
{
    std::vector<bool> reached(4096);
    random_bits random {3};
    for (unsigned n = 0; n < 1500; ++n) {
        bitmap_image image = shapes(2 + random.below(70), 2 + random.below(50), n, n % 9);
        bytes bie = encode_layers(image, {1, JBG_ILEAVE, 0, 100000});
        decoded layer0 = full_decoder(bie, SIZE_MAX, 1, 1);
        ASSERT_EQ(layer0.result, JBG_EOK_INTR);
        bytes expected = reduced_layer(image);
        bitmap_image low {layer0.width, layer0.height, {}};
        for (unsigned long y = 0; y < low.height; ++y)
            for (unsigned long x = 0; x < low.width; ++x)
                low.pixels.push_back((layer0.rows[y * row_bytes(low.width) + x / 8] >> (7 - x % 8)) & 1);
        ASSERT_EQ(low.pixels, expected) << n;
        // The indices this image reached.
        for (unsigned long j = 0; j < low.height; ++j)
            for (unsigned long i = 0; i < low.width; ++i) {
                unsigned index = 0;
                for (long dy = -1; dy <= 1; ++dy)
                    for (long dx = -1; dx <= 1; ++dx) {
                        long x = 2 * static_cast<long>(i) + dx;
                        long y = std::min(2 * static_cast<long>(j) + dy, static_cast<long>(image.height) - 1);
                        index = index << 1 | (x < 0 || y < 0 || x >= static_cast<long>(image.width)
                                                  ? 0u
                                                  : image.pixels[static_cast<unsigned long>(y) * image.width +
                                                                 static_cast<unsigned long>(x)]);
                    }
                auto lowpixel = [&](long x, long y) -> unsigned {
                    return x < 0 || y < 0 ? 0 : low.pixels[static_cast<unsigned long>(y) * low.width + static_cast<unsigned long>(x)];
                };
                auto li = static_cast<long>(i);
                auto lj = static_cast<long>(j);
                index = index << 3 | lowpixel(li - 1, lj - 1) << 2 | lowpixel(li, lj - 1) << 1 |
                        lowpixel(li - 1, lj);
                reached[index] = true;
            }
    }
    EXPECT_GE(std::count(reached.begin(), reached.end(), true), 4060);
}

// The default table against the library's own: its encoder, asked for a
// private table, sends the table it predicts with (its default), which is
// ours entry by entry. That the decoder's default is the same is shown by
// every image with DPON below.
TEST(DeterministicPrediction, DefaultTableIsTheLibrarysEntryByEntry)
{
    bytes bie = encode_layers(shapes(64, 64, 1, 2), {1, JBG_ILEAVE, JBG_DPON | JBG_DPPRIV, 100000});
    ASSERT_TRUE(has_private_dp_table(read_bih(bie.data())));
    unjbig_lib::dp_table sent;
    unjbig_lib::unpack_dp_table(bie.data() + bih_size, sent);
    const unjbig_lib::dp_table derived = unjbig_lib::derive_default_dp_table();
    int predicted = 0;
    for (std::size_t e = 0; e < unjbig_lib::dp_table_entries; ++e) {
        ASSERT_EQ(sent.entry[e], derived.entry[e]) << "entry " << e;
        predicted += sent.entry[e] < unjbig_lib::dp_not_predicted;
    }
    // The table predicts: a table of "not predicted" throughout would pass
    // the decoding tests below by luck no more than any other.
    EXPECT_GT(predicted, 1500);
    // The library's conversion of a table as sent into its own working
    // form keeps every entry's value: entries are what they say.
    char working[unjbig_lib::dp_table_entries];
    jbg_dppriv2int(working, bie.data() + bih_size);
    std::map<int, int> values;
    for (char value : working)
        ++values[value];
    EXPECT_EQ(values.size(), 3u);
}

// ---------------------------------------------------------------------------
// Images against the full decoder, layer by layer.

struct image_case {
    const char* name;
    bitmap_image image;
    encoding e;
};

void PrintTo(const image_case& c, std::ostream* os)
{
    *os << c.name;
}

// The same image with the marker segments the encoder does not write put
// in: a comment after the header and before every stripe.
bytes commented(const bytes& bie)
{
    bytes changed = bie;
    std::vector<std::size_t> ends = stripe_ends(bie);
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        if (*end < bie.size())
            changed = inserted(changed, *end, comment("between"));
    return inserted(changed, bih_size + (has_private_dp_table(read_bih(bie.data())) ? private_dp_table_size : 0),
                    comment("after the header"));
}

class ProgressiveImages : public testing::TestWithParam<image_case> {};

// Every layer: ours stopped where the full decoder stops at each layer's
// size (as -x and -y ask), and the whole image.
TEST_P(ProgressiveImages, SameRowsAtEveryLayer)
{
    const image_case& c = GetParam();
    bytes bie = encode_layers(c.image, c.e);
    bih header = read_bih(bie.data());
    ASSERT_EQ(header.highest_layer, c.e.layers);
    for (const bytes& input : {bie, commented(bie)}) {
        decoded full = full_decoder(input);
        ASSERT_EQ(full.result, JBG_EOK);
        ASSERT_EQ(full.rows, packed(c.image));
        for (std::size_t block : {std::size_t {8192}, std::size_t {1}, std::size_t {13}})
            EXPECT_EQ(our_decoder(input, 0, 0, block), full) << "blocks of " << block;
        for (unsigned layer = 0; layer < header.highest_layer; ++layer) {
            unsigned long max_width = layer_width(header, layer);
            unsigned long max_height = layer % 2 == 0 ? layer_height(header, layer) : 0;
            decoded stopped = full_decoder(input, SIZE_MAX, max_width, max_height);
            EXPECT_EQ(our_decoder(input, max_width, max_height), stopped) << "layer " << layer;
            EXPECT_TRUE(full_decoder_agrees(input, our_decoder(input, max_width, max_height), max_width,
                                            max_height));
        }
    }
}

image_case pictured(const char* name, unsigned long width, unsigned long height, encoding e,
                    unsigned noise = 1)
{
    return {name, shapes(width, height, static_cast<unsigned>(width * 7 + height), noise), e};
}

constexpr int tp_dp = JBG_TPDON | JBG_DPON;

INSTANTIATE_TEST_SUITE_P(Layers, ProgressiveImages, testing::Values(
    pictured("OneDoubling", 97, 61, {1}), pictured("TwoDoublings", 130, 77, {2, 3, tp_dp}),
    pictured("ThreeDoublings", 211, 150, {3, 3, tp_dp | JBG_TPBON}),
    pictured("FourDoublings", 300, 190, {4, 2, tp_dp, 2}),
    pictured("FiveDoublings", 257, 255, {5, 3, JBG_DPON, 1}),
    pictured("SixDoublings", 400, 129, {6, 3, JBG_TPDON, 1}),
    pictured("WidePageThreeDoublings", 2480, 96, {3, 3, tp_dp | JBG_TPBON}),
    pictured("NarrowTall", 3, 300, {2, 3, tp_dp, 5}), pictured("OneColumn", 1, 40, {3, 3, tp_dp}),
    pictured("OneRow", 120, 1, {2, 3, tp_dp}), pictured("TwoByTwo", 2, 2, {1, 3, tp_dp})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Orders, ProgressiveImages, testing::Values(
    pictured("NoOrderBits", 150, 90, {2, 0, tp_dp, 4}),
    pictured("Interleaved", 150, 90, {2, JBG_ILEAVE, tp_dp, 4}),
    pictured("InterleavedStripesInTheMiddle", 150, 90, {2, JBG_ILEAVE | JBG_SMID, tp_dp, 4})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Options, ProgressiveImages, testing::Values(
    pictured("NoPrediction", 120, 80, {2, 3, 0, 5}),
    pictured("TypicalPredictionOnly", 120, 80, {2, 3, JBG_TPDON, 5}),
    pictured("DeterministicPredictionOnly", 120, 80, {2, 3, JBG_DPON, 5}),
    pictured("PrivateTable", 120, 80, {2, 3, JBG_DPON | JBG_DPPRIV, 5}),
    pictured("LastTable", 120, 80, {2, 3, JBG_DPON | JBG_DPPRIV | JBG_DPLAST, 5}),
    pictured("EveryPrediction", 120, 80, {2, 3, tp_dp | JBG_TPBON, 5}),
    pictured("TwoLinesLowest", 120, 80, {2, 3, tp_dp | JBG_LRLTWO, 5}),
    pictured("Reset", 120, 80, {2, 3, tp_dp | JBG_SDRST, 3}),
    pictured("ResetNoPrediction", 121, 81, {3, 3, JBG_SDRST, 2}),
    pictured("Noise", 160, 100, {2, 3, tp_dp, 6}, 8),
    pictured("NoiseFlat", 160, 100, {2, 3, 0, 6}, 8),
    pictured("AtMovesLowest", 300, 128, {2, 3, tp_dp, 4, 40}, 0),
    pictured("StripesTallerThanTheImage", 70, 30, {2, 3, tp_dp, 1000})),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder's one-row stripes with layers: the full decoder refuses some
// of them ("invalid data", data after a stripe's last row); ours ends as
// it does, whether it succeeds or not, at every layer.
TEST(ProgressiveOneRowStripes, EndAsTheFullDecoder)
{
    int succeeded = 0;
    int failed = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        bitmap_image image = shapes(20 + seed * 7, 10 + seed, seed, seed % 5);
        bytes bie = encode_layers(image, {1 + seed % 3, 3, seed % 2 != 0 ? tp_dp : JBG_TPBON, 1});
        bih header = read_bih(bie.data());
        for (unsigned layer = 0; layer <= header.highest_layer; ++layer) {
            unsigned long max_width = layer < header.highest_layer ? layer_width(header, layer) : 0;
            decoded full = full_decoder(bie, SIZE_MAX, max_width);
            decoded ours = our_decoder(bie, max_width, 0, 1 + seed);
            EXPECT_EQ(ours.result, full.result) << seed << " layer " << layer;
            EXPECT_EQ(ours.consumed, full.consumed) << seed << " layer " << layer;
            if (complete(full.result)) {
                EXPECT_EQ(ours, full) << seed;
                ++succeeded;
            } else {
                ++failed;
            }
        }
    }
    EXPECT_GT(succeeded, 20);
    std::cout << "[ one-row ] the full decoder refused " << failed << " of " << succeeded + failed
              << " stripes-of-one-row decodings; ours the same\n";
}

// ---------------------------------------------------------------------------
// AT moves, private tables: streams the encoder does not write.

// ATMOVEs before random stripes of every layer, at random rows, to any
// place up to MX = 127 (0 back to the default, 1 and 2, those that wrap
// modulo 64, those past the row's start): wherever the full decoder
// decodes, ours gives the same, and it never decodes where the full
// decoder does not. Moves onto the lowest layer's fixed template (tx 1
// and 2) make the AT pixel white there, as in single-layer images: ours
// declines none.
TEST(ProgressiveAtMoves, AnyRowsAndPlacesInEveryLayer)
{
    random_bits random {7};
    int decoded_by_both = 0;
    std::map<int, int> declined_with;
    for (int n = 0; n < 300; ++n) {
        bitmap_image image = shapes(8 + random.below(150), 4 + random.below(60), static_cast<unsigned>(n), n % 4);
        encoding e {1 + random.below(3), random.below(2) != 0 ? 3 : 0,
                    static_cast<int>((random.below(2) != 0 ? tp_dp : 0) |
                                     (random.below(3) == 0 ? JBG_SDRST : 0)),
                    1 + random.below(5)};
        bytes bie = encode_layers(image, e);
        bie[16] = 127;
        std::vector<std::size_t> places = stripe_ends(bie);
        places.insert(places.begin(), bih_size);
        places.pop_back();
        for (auto place = places.rbegin(); place != places.rend(); ++place) {
            if (random.below(3) == 0)
                continue;
            for (unsigned k = 1 + random.below(3); k > 0; --k) {
                unsigned tx = random.below(12) == 0 ? random.below(3) : random.below(128);
                auto row = random.below(static_cast<std::uint32_t>(e.l0 << e.layers) + 2);
                bie = inserted(bie, *place, atmove(row, tx));
            }
        }
        decoded ours = our_decoder(bie, 0, 0, 1 + random.below(40));
        decoded full = full_decoder(bie);
        EXPECT_TRUE(full_decoder_agrees(bie, ours)) << n;
        decoded_by_both += complete(ours.result);
        if (complete(full.result) && !complete(ours.result))
            ++declined_with[ours.result];
    }
    EXPECT_GT(decoded_by_both, 150);
    EXPECT_TRUE(declined_with.empty());
    std::cout << "[ at-moves] decoded by both " << decoded_by_both << "; declined by ours:";
    for (auto [result, count] : declined_with)
        std::cout << " " << count << " (result " << result << ")";
    std::cout << "\n";
}

// Private tables of any entries (values 0 to 3, which the library keeps
// as they are), sent in the header, or asked for with DPLAST in a first
// BIE (which has none to keep: the default serves).
TEST(ProgressivePrivateTables, AnyEntriesAsTheFullDecoder)
{
    random_bits random {21};
    int decoded_by_both = 0;
    for (int n = 0; n < 150; ++n) {
        bitmap_image image = shapes(8 + random.below(120), 4 + random.below(60), static_cast<unsigned>(n), n % 3);
        int tp = random.below(2) != 0 ? JBG_TPDON : 0;
        bytes bie = encode_layers(image, {1 + random.below(2), 3, tp | JBG_DPON, 1 + random.below(5)});
        bytes table(private_dp_table_size);
        unsigned kind = random.below(3);
        for (auto& byte : table)
            byte = static_cast<unsigned char>(kind == 0 ? random.below(256) : kind == 1 ? 0xaa : 0xff);
        for (int options : {tp | JBG_DPON | JBG_DPPRIV, tp | JBG_DPON | JBG_DPPRIV | JBG_DPLAST,
                            tp | JBG_DPON | JBG_DPLAST, tp | JBG_DPPRIV}) {
            bytes input = with_options(bie, options, table);
            decoded ours = our_decoder(input, 0, 0, 1 + random.below(30));
            decoded full = full_decoder(input);
            EXPECT_TRUE(full_decoder_agrees(input, ours)) << n << " options " << options;
            EXPECT_EQ(complete(ours.result), complete(full.result)) << n << " options " << options;
            decoded_by_both += complete(ours.result);
        }
    }
    EXPECT_GT(decoded_by_both, 200);
}

// ---------------------------------------------------------------------------
// Planes of a gray image with layers, each fed as a BIE of one plane.

TEST(ProgressivePlanes, EachPlaneAsTheFullDecoderDecodesTheImage)
{
    gray_image picture = test_graymap(131, 77, 255, 4);
    for (const std::vector<std::string>& options :
         {std::vector<std::string> {"-d", "2", "-o", "3", "-s", "3"}, {"-d", "1", "-o", "2", "-O", "0x1c"},
          {"-d", "3", "-o", "0", "-O", "0x204", "-s", "2"}}) {
        std::string encoded = encode(to_pgm(picture), options);
        bytes bie(encoded.begin(), encoded.end());
        ASSERT_TRUE(progressive_takes(read_bih(bie.data())));
        jbg_dec_state state;
        jbg_dec_init(&state);
        std::size_t used = 0;
        ASSERT_EQ(jbg_dec_in(&state, bie.data(), bie.size(), &used), JBG_EOK);
        for (unsigned plane = 0; plane < 8; ++plane) {
            library_call call;
            call.plane = plane;
            decoded ours = library_decoder(bie, call);
            ASSERT_EQ(ours.result, JBG_EOK) << "plane " << plane;
            EXPECT_EQ(ours.consumed, bie.size());
            const unsigned char* rows = jbg_dec_getimage(&state, static_cast<int>(plane));
            EXPECT_EQ(ours.rows, bytes(rows, rows + jbg_dec_getsize(&state))) << "plane " << plane;
        }
        jbg_dec_free(&state);
    }
}

// ---------------------------------------------------------------------------
// Headers and memory.

// Every order byte and option byte on a small progressive image: the
// headers ours takes are those the full decoder reads on from (SEQ and
// HITOLO with layers it refuses as unimplemented, reserved bits, the
// SMID orders it rejects), and where it decodes, ours gives the same.
TEST(ProgressiveHeaders, TakenAsTheFullDecoderTakesThem)
{
    bytes bie = encode_layers(shapes(23, 13, 5, 2), {2, 3, 0, 2});
    for (int order = 0; order < 256; ++order) {
        for (int option = 0; option < 256; ++option) {
            bytes input = bie;
            input[18] = static_cast<unsigned char>(order);
            input = with_options(input, option, bytes(private_dp_table_size, 0x11));
            bool takes = progressive_takes(read_bih(input.data()));
            decoded full = full_decoder(input);
            bool full_takes = complete(full.result) || full.consumed > bih_size;
            ASSERT_EQ(takes, full_takes) << "order " << order << " options " << option;
            if (takes) {
                decoded ours = our_decoder_in(row_form::by_cost, input, 0, 0, 8192);
                ASSERT_TRUE(full_decoder_agrees(input, ours)) << "order " << order << " options " << option;
                if (full.result == JBG_EOK) {
                    ASSERT_EQ(ours, full) << "order " << order << " options " << option;
                }
            }
        }
    }
}

// The layer where the limits stop the full decoder, for every order it
// takes: the highest whose size fits, only for orders with ILEAVE or SMID.
TEST(ProgressiveHeaders, LimitsStopAtTheLayerTheFullDecoderStopsAt)
{
    bitmap_image image = shapes(77, 53, 9, 1);
    for (int order : {0, JBG_ILEAVE, JBG_ILEAVE | JBG_SMID}) {
        bytes bie = encode_layers(image, {3, order, tp_dp, 2});
        for (unsigned long max_width : {0ul, 1ul, 10ul, 20ul, 38ul, 39ul, 40ul, 77ul})
            for (unsigned long max_height : {0ul, 7ul, 27ul, 28ul}) {
                decoded full = full_decoder(bie, SIZE_MAX, max_width, max_height);
                decoded ours = our_decoder_in(row_form::by_cost, bie, max_width, max_height, 8192);
                EXPECT_EQ(ours, full) << "order " << order << " limits " << max_width << " x " << max_height;
            }
    }
}

// What ours holds for the rows: the layer below the last and the one below
// that, a few rows of the last. The full decoder holds the last layer and
// the one below it whole.
std::size_t rows_held(std::uint32_t width, std::uint32_t height, unsigned layers,
                      unsigned last_layer)
{
    const std::string text = make_header(0, static_cast<int>(layers), 1, width, height, 12, 0, 0,
                                         JBG_ILEAVE);
    const bytes header(text.begin(), text.end());
    unjbig_decoder* decoder = nullptr;
    EXPECT_EQ(unjbig_create(nullptr, &decoder), UNJBIG_DONE);
    unjbig_set_max_size(decoder, halved(width, layers - last_layer), 0);
    EXPECT_EQ(unjbig_decode(decoder, header.data(), header.size(), nullptr), UNJBIG_HEADER);
    EXPECT_EQ(decoder->last_layer, last_layer);
    // (Beside the rows, the plane's record: its coding state.)
    const std::size_t bytes = unjbig_lib::planes_bytes(*decoder) - sizeof(unjbig_lib::plane_state);
    unjbig_destroy(decoder);
    return bytes;
}

TEST(ProgressiveHeaders, BufferHoldsTheLayersBelowTheLast)
{
    // Layers 2 and 1 whole are 0.31 of the page, the rows' margins a
    // tenth or so more; the full decoder holds 1.25 pages.
    const std::size_t plane = row_bytes(2480) * 3508;
    EXPECT_LT(rows_held(2480, 3508, 3, 3), plane * 4 / 10);
    EXPECT_LT(rows_held(2480, 3508, 3, 2), plane / 10);
    EXPECT_LT(rows_held(2480, 3508, 3, 0), plane / 32);
    EXPECT_GE(rows_held(0xffffffff, 0xfffffffe, 1, 1), row_bytes(0x80000000u) * 0x7fffffffu);
}

// A NEWLEN after every stripe end of a progressive image, which no encoder
// of the library writes, at the height and below it: ours ends as the
// full decoder does.
TEST(ProgressiveHeaders, NewlenAsTheFullDecoder)
{
    bytes bie = encode_layers(shapes(40, 40, 2, 1), {2, 3, tp_dp | JBG_VLENGTH, 2});
    std::vector<std::size_t> ends = stripe_ends(bie);
    for (std::size_t end : ends) {
        for (unsigned char height : {40, 33, 9}) {
            bytes input = inserted(bie, end, {0xFF, 0x05, 0, 0, 0, height});
            decoded full = full_decoder(input);
            decoded ours = our_decoder(input);
            EXPECT_EQ(complete(ours.result), complete(full.result)) << end << " " << int {height};
            EXPECT_TRUE(full_decoder_agrees(input, ours)) << end << " " << int {height};
        }
    }
}

// ---------------------------------------------------------------------------
// NEWLEN with layers or planes: what the full decoder does, measured for a
// decoder that is to follow it (ours declines; see above). Its rules:
// - refused at once (JBG_EINVAL, nothing after the segment read) without
//   VLENGTH, or above the height as it stands (an earlier NEWLEN's);
// - otherwise the height of every layer and plane from there on: the
//   entities decoded keep their rows, the rest go on at the same layer,
//   stripe and plane with the new stripe count and layer heights; a
//   stripe at or past the new count ends its loop when its end marker
//   comes, and has no rows: a byte of data in it is invalid, an empty one
//   (its end marker alone) is taken;
// - the image ends with the entity that ends the last loop: the bytes
//   after it are not read; after a NEWLEN of 0 it never ends;
// - jbg_dec_maxsize's layer is chosen at each layer's end from the height
//   as it stands then.

// Streams whose entities after the NEWLEN follow the new height
// (cut_by_newlen): the full decoder decodes them whole to the cut image,
// whichever entity the NEWLEN stands before or at the end of.
TEST(ProgressiveNewlen, TheFullDecoderGoesOnWithTheNewGeometry)
{
    struct cut_case {
        const char* name;
        unsigned planes;
        unsigned layers;
        int order;
        int options;
        unsigned long l0;
        std::uint32_t cut;
        std::size_t index;
        entity_part part;
    };
    constexpr int smid = JBG_ILEAVE | JBG_SMID;
    const cut_case cases[] = {
        {"before the first stripe", 1, 2, smid, tp_dp, 2, 17, 0, entity_part::before},
        {"within the lowest layer", 1, 2, smid, tp_dp, 2, 17, 1, entity_part::before},
        {"between layers, fewer stripes", 1, 2, smid, tp_dp, 2, 12, 3, entity_part::before},
        {"stripes past the new count empty", 1, 2, smid, 0, 2, 8, 4, entity_part::before},
        {"at a stripe's end: on in the next layer", 1, 2, smid, JBG_TPBON, 2, 8, 4, entity_part::at_end},
        {"at the last stripe's end: the rows cut", 1, 2, 0, tp_dp, 2, 5, 8, entity_part::at_end},
        {"planes after the plane loop, order 0", 3, 1, 0, JBG_TPDON, 3, 9, 8, entity_part::before},
        {"between the planes of a stripe", 2, 2, smid, tp_dp, 2, 8, 3, entity_part::before},
        {"at the first plane's end of a stripe", 2, 2, smid, 0, 2, 17, 4, entity_part::at_end},
        {"planes, layer by layer", 2, 2, JBG_ILEAVE, JBG_DPON, 2, 9, 7, entity_part::before},
        {"one layer, two planes", 2, 0, JBG_ILEAVE, JBG_TPBON, 8, 9, 1, entity_part::at_end},
        {"one layer, two lines", 1, 0, 0, JBG_LRLTWO, 8, 5, 2, entity_part::before},
    };
    for (const cut_case& c : cases) {
        std::vector<bitmap_image> planes;
        for (unsigned k = 0; k < c.planes; ++k)
            planes.push_back(shapes(40, 24, k, 1));
        newlen_cut made = cut_by_newlen(planes, c.layers, c.order, c.options, c.l0, c.cut, c.index, c.part);
        decoded full = full_decoder_planes(made.input);
        EXPECT_EQ(full.result, JBG_EOK) << c.name;
        EXPECT_EQ(full.consumed, made.input.size()) << c.name;
        decoded alone = full_decoder_planes(made.cut);
        EXPECT_EQ(full.rows, alone.rows) << c.name;
        EXPECT_EQ(full.height, c.cut) << c.name;
        EXPECT_EQ(full.width, alone.width) << c.name;
        EXPECT_EQ(library_planes(made.input), full) << c.name;
    }
}

// A NEWLEN put into a BIE the encoder made, and what the full decoder
// answers: refused at once (nothing after it read), taken, or never
// ending.
TEST(ProgressiveNewlen, TheFullDecoderTakesOrRefusesAsMeasured)
{
    bytes bie = encode_layers(shapes(40, 24, 5, 1), {2, JBG_ILEAVE | JBG_SMID, tp_dp, 2});
    bytes vlength = bie;
    vlength[19] |= JBG_VLENGTH;
    std::size_t last = stripe_ends(bie).size() - 1;
    enum outcome { refused, same_rows, waits };
    struct newlen_case {
        const char* name;
        const bytes& input;
        std::size_t index;
        entity_part part;
        std::uint32_t height;
        outcome expected;
    };
    const newlen_case cases[] = {
        {"without VLENGTH", bie, 3, entity_part::before, 24, refused},
        {"without VLENGTH, at a stripe's end", bie, last, entity_part::at_end, 12, refused},
        {"above the height", vlength, 1, entity_part::before, 25, refused},
        {"the height itself", vlength, 1, entity_part::before, 24, same_rows},
        {"0 before a stripe's data", vlength, 3, entity_part::before, 0, refused},
        {"0 after the last rows", vlength, last, entity_part::at_end, 0, waits},
        {"past the new stripe count, before data", vlength, 2, entity_part::before, 16, refused},
        {"after the image: not read", vlength, last + 1, entity_part::before, 3, same_rows},
    };
    decoded plain = full_decoder(vlength);
    ASSERT_EQ(plain.result, JBG_EOK);
    for (const newlen_case& c : cases) {
        std::size_t at = offset_of(c.input, c.index, c.part);
        bytes input = inserted(c.input, at, newlen(c.height));
        decoded full = full_decoder(input);
        if (c.expected == refused) {
            EXPECT_EQ(full.result, JBG_EINVAL) << c.name;
            EXPECT_EQ(full.consumed, at + 6) << c.name;
        } else if (c.expected == waits) {
            EXPECT_EQ(full.result, JBG_EAGAIN) << c.name;
            EXPECT_EQ(full_decoder(inserted(input, input.size(), {0xFF, 0x02, 0xFF, 0x02})).result, JBG_EAGAIN) << c.name;
            EXPECT_EQ(full_decoder(inserted(input, input.size(), {0x12, 0xFF, 0x02})).result, JBG_EINVAL) << c.name;
        } else {
            EXPECT_EQ(full.rows, plain.rows) << c.name;
            EXPECT_EQ(full.consumed, plain.consumed + (c.index <= last ? 6 : 0)) << c.name;
        }
        EXPECT_TRUE(full_decoder_agrees(input, our_decoder(input))) << c.name;
        EXPECT_EQ(complete(our_decoder(input).result), complete(full.result)) << c.name;
    }
}

// Under jbg_dec_maxsize the full decoder decides at each layer's end
// whether to go on, from the height as it stands: a NEWLEN within the
// lowest layer brings in the layer that the new height makes fit; one
// after the lowest layer comes too late, and is not read.
TEST(ProgressiveNewlen, LimitsTakeTheHeightAtEachLayersEnd)
{
    std::vector<bitmap_image> planes {shapes(40, 24, 7, 1)};
    for (std::size_t index : {1u, 3u}) {
        newlen_cut made = cut_by_newlen(planes, 2, JBG_ILEAVE | JBG_SMID, tp_dp, 2, 17, index, entity_part::before);
        decoded full = full_decoder(made.input, SIZE_MAX, 0, 9);
        std::size_t at = offset_of(made.input, index, entity_part::before);
        bytes before(made.input.begin(), made.input.begin() + static_cast<std::ptrdiff_t>(at));
        decoded expected = index < 3 ? full_decoder(made.cut, SIZE_MAX, 0, 9) : full_decoder(before, SIZE_MAX, 0, 9);
        EXPECT_EQ(full.result, JBG_EOK_INTR) << index;
        EXPECT_EQ(full.rows, expected.rows) << index;
        EXPECT_EQ(full.height, index < 3 ? 9u : 6u) << index;
        if (index == 3) {
            EXPECT_EQ(full.consumed, at);
        }
        // Ours holds the layers up to the one the limits stop at by the
        // header's height: one that a NEWLEN brings in it refuses.
        decoded ours = library_planes(made.input, 0, 9);
        if (index < 3) {
            EXPECT_EQ(ours.result, JBG_EIMPL) << index;
        } else {
            EXPECT_EQ(ours, full) << index;
        }
    }
}

// ---------------------------------------------------------------------------
// Continuations: after a complete image, a BIE whose DL is the previous
// D + 1 as further layers of it. What the full decoder does, measured for
// a decoder that is to follow it:
// - taken when DL = D + 1 (else JBG_ENOCONT), P is the same (else
//   JBG_ENOCONT), and XD = XD' << (D - D') or YD = YD' << (D - D'), XD',
//   YD' and D' the image's so far (YD' after any NEWLEN): either one
//   suffices, shifted exactly (else JBG_ENOCONT). Its header is checked
//   as a first BIE's (SEQ or HITOLO only with one layer in it); L0, MX,
//   MY, order and options may differ;
// - its entities follow its own order and stripe count (its L0, at layer
//   0, and its YD); its options and MX rule its layers; the layer below
//   its DL is the image so far, as decoded;
// - DPON | DPPRIV | DPLAST takes the table of the BIE before (the last
//   private table read, unless a BIE with DPON and no DPPRIV came since:
//   then the default); DPON without DPPRIV the default;
// - jbg_dec_maxsize stops within a BIE as in a first one, never below its
//   DL: a BIE of layers past the limits is decoded to its DL;
// - where the sizes do not continue exactly (only one of XD, YD passes),
//   the layer below is read from the earlier image's memory with the new
//   geometry, and beyond what that image wrote the library reads memory
//   it never set: its pixels there are not defined.

// BIEs cut from a whole one at its layers: the full decoder, given them
// one after the other, gives the whole's pixels.
TEST(ProgressiveContinuations, TheFullDecoderTakesLayersSplitAsTheWhole)
{
    struct split_case {
        const char* name;
        unsigned planes;
        std::uint32_t width;
        std::uint32_t height;
        unsigned layers;
        int order;
        int options;
        std::vector<unsigned> last_layers;
    };
    constexpr int smid = JBG_ILEAVE | JBG_SMID;
    const split_case cases[] = {
        {"lowest layer, then the rest", 1, 40, 24, 2, smid, tp_dp, {0}},
        {"up to layer 1, then the last", 1, 40, 24, 2, smid, JBG_TPBON, {1}},
        {"three pieces", 1, 48, 32, 3, smid, tp_dp | JBG_LRLTWO, {0, 1}},
        {"order 0", 1, 40, 24, 2, 0, JBG_TPDON, {0}},
        {"planes, ILEAVE", 2, 40, 24, 2, JBG_ILEAVE, JBG_DPON, {0}},
        {"planes, SMID", 3, 40, 24, 1, smid, tp_dp, {0}},
        {"odd width, height a multiple", 1, 41, 24, 2, smid, tp_dp, {0}},
        {"odd height, width a multiple", 1, 40, 27, 2, smid, 0, {1}},
    };
    for (const split_case& c : cases) {
        std::vector<bitmap_image> planes;
        for (unsigned k = 0; k < c.planes; ++k)
            planes.push_back(shapes(c.width, c.height, 3 + k, 1));
        bytes whole = encode_planes(planes, c.layers, c.order, c.options, 2, 0);
        bytes pieces = joined(split_layers(whole, c.last_layers));
        decoded full = full_decoder_through(pieces);
        EXPECT_EQ(full.result, JBG_EOK) << c.name;
        EXPECT_EQ(full.consumed, pieces.size()) << c.name;
        decoded at_once = full_decoder_through(whole);
        EXPECT_EQ(full.rows, at_once.rows) << c.name;
        EXPECT_EQ(full.width, at_once.width) << c.name;
        EXPECT_EQ(full.height, at_once.height) << c.name;
        EXPECT_TRUE(full_decoder_agrees(pieces, our_decoder(pieces))) << c.name;
        for (std::size_t block : {std::size_t {8192}, std::size_t {7}, std::size_t {1}}) {
            library_call call;
            call.block = block;
            call.continuations = true;
            decoded ours = library_planes(pieces, 0, 0, true);
            EXPECT_EQ(ours, full) << c.name;
            // Without continuations, the bytes after the first image are
            // refused (as the tool refuses them), the first taken alone.
            EXPECT_EQ(library_decoder(pieces, {block}).consumed, split_layers(whole, c.last_layers)[0].size())
                << c.name;
        }
    }
}

// Near misses, each the pair above with one header field changed, and what
// the full decoder answers to the second BIE.
TEST(ProgressiveContinuations, TheFullDecoderRefusesNearMisses)
{
    bytes whole = encode_layers(shapes(40, 24, 4, 1), {2, JBG_ILEAVE | JBG_SMID, tp_dp, 2});
    std::vector<bytes> pieces = split_layers(whole, {0});
    bytes first = pieces[0];
    bytes second = pieces[1];
    struct miss_case {
        const char* name;
        bytes second;
        int result;
    };
    const miss_case cases[] = {
        {"DL the previous D", with_field(second, 0, 0), JBG_ENOCONT},
        {"DL past the previous D + 1", with_field(second, 0, 2), JBG_ENOCONT},
        {"DL above D", with_field(second, 0, 3), JBG_EINVAL},
        {"more planes", with_field(second, 2, 2), JBG_ENOCONT},
        {"width and height off by one", with_field(with_field(second, 4, 41), 8, 25), JBG_ENOCONT},
        {"SMID without ILEAVE", with_field(second, 18, JBG_SMID), JBG_EINVAL},
        {"SEQ with layers", with_field(second, 18, JBG_SEQ), JBG_EIMPL},
        {"HITOLO with layers", with_field(second, 18, JBG_HITOLO | JBG_ILEAVE), JBG_EIMPL},
    };
    for (const miss_case& c : cases) {
        decoded full = full_decoder_through(joined({first, c.second}));
        EXPECT_EQ(full.result, c.result) << c.name;
        EXPECT_EQ(full.consumed, first.size() + bih_size) << c.name;
        EXPECT_FALSE(complete(library_planes(joined({first, c.second}), 0, 0, true).result)) << c.name;
    }
    // A first BIE of odd size the library's own way (the layer's size
    // rounded up) never passes the check: neither 11 << 2 nor 7 << 2 is
    // 41 or 25.
    bytes odd = encode_layers(shapes(41, 25, 4, 1), {2, JBG_ILEAVE | JBG_SMID, 0, 2});
    EXPECT_EQ(full_decoder_through(joined(split_layers(odd, {0}))).result, JBG_ENOCONT);
    // One of width and height shifted exactly suffices; L0, MX, MY,
    // options and an order of the same nesting may differ from the
    // first's: the header alone is taken (the library then waits for its
    // data).
    for (const bytes& taken :
         {with_field(second, 4, 39), with_field(second, 8, 1), with_field(second, 12, 3),
          with_field(with_field(second, 16, 8), 17, 1), with_field(second, 19, JBG_LRLTWO | JBG_VLENGTH),
          with_field(second, 18, JBG_ILEAVE)}) {
        bytes header(taken.begin(), taken.begin() + bih_size);
        EXPECT_EQ(full_decoder_through(joined({first, header})).result, JBG_EAGAIN);
    }
}

// The private DP table of one BIE serves the next that asks for the last
// one (DPON | DPPRIV | DPLAST), as if sent again; DPON alone, or DPLAST
// without DPPRIV, takes the default; a BIE without DPON in between keeps
// the last table, one with DPON and no DPPRIV brings back the default.
// Noise stripes under tables of 0x28 and 0x82 (values 0 to 3 the library
// keeps as they are) and the default decode differently.
TEST(ProgressiveContinuations, TheLastPrivateTableCarriesOver)
{
#if defined(__SANITIZE_ADDRESS__)
    // The library loses a private table (6912 bytes) when a later BIE
    // takes the default one: its leak, not ours.
    __lsan::ScopedDisabler library_leaks;
#endif
    constexpr int sent = JBG_DPON | JBG_DPPRIV;
    auto stream = [](std::vector<int> options, unsigned char table) {
        std::vector<bytes> bies;
        random_bits random {17};
        for (unsigned k = 0; k < options.size(); ++k) {
            std::string head = make_header(static_cast<int>(k), static_cast<int>(k), 1, 32u << k, 12u << k, 2, 0, 0,
                                           JBG_ILEAVE | JBG_SMID, options[k]);
            bies.push_back(noise_bie(bytes(head.begin(), head.end()), random, 3, table));
        }
        return joined(bies);
    };
    auto pieces = [&stream](std::vector<int> options, unsigned char table) {
        return full_decoder_through(stream(options, table));
    };
    auto ours = [&stream](std::vector<int> options, unsigned char table) {
        return library_planes(stream(options, table), 0, 0, true);
    };
    decoded repeated = pieces({sent, sent, sent}, 0x28);
    ASSERT_EQ(repeated.result, JBG_EOK);
    decoded other = pieces({sent, sent, sent}, 0x82);
    decoded plain = pieces({sent, JBG_DPON, JBG_DPON}, 0x28);
    EXPECT_NE(other.rows, repeated.rows);
    EXPECT_NE(plain.rows, repeated.rows);
    struct carry_case {
        const char* name;
        std::vector<int> options;
        const decoded& as;
    };
    const carry_case cases[] = {
        {"DPLAST after the table", {sent, sent | JBG_DPLAST, sent | JBG_DPLAST}, repeated},
        {"DPLAST without DPPRIV", {sent, JBG_DPON | JBG_DPLAST, JBG_DPON | JBG_DPLAST}, plain},
        {"DPLAST first", {sent | JBG_DPLAST, JBG_DPON, JBG_DPON}, plain},
        {"without DPON between", {sent, 0, sent | JBG_DPLAST}, pieces({sent, 0, sent}, 0x28)},
        {"the default between", {sent, JBG_DPON, sent | JBG_DPLAST}, plain},
    };
    for (const carry_case& c : cases) {
        decoded full = pieces(c.options, 0x28);
        EXPECT_EQ(full.result, JBG_EOK) << c.name;
        EXPECT_EQ(full.rows, c.as.rows) << c.name;
        EXPECT_EQ(ours(c.options, 0x28), full) << c.name;
    }
}

// Limits stop within a BIE, never below its DL: with the lowest layer
// alone in the first BIE, a height limit of 6 (the lowest layer's) still
// decodes layer 1, the second's DL; 12 stops there as the whole does.
TEST(ProgressiveContinuations, LimitsNeverStopBelowABiesLowestLayer)
{
    bytes whole = encode_layers(shapes(40, 24, 8, 1), {2, JBG_ILEAVE | JBG_SMID, tp_dp, 2});
    bytes pieces = joined(split_layers(whole, {0}));
    decoded at_12 = full_decoder_through(pieces, 0, 12);
    EXPECT_EQ(at_12.result, JBG_EOK_INTR);
    EXPECT_EQ(at_12.rows, full_decoder(whole, SIZE_MAX, 0, 12).rows);
    decoded at_6 = full_decoder_through(pieces, 0, 6);
    EXPECT_EQ(at_6.result, JBG_EOK_INTR);
    EXPECT_EQ(at_6.height, 12u);
    EXPECT_EQ(at_6.rows, at_12.rows);
    EXPECT_EQ(full_decoder(whole, SIZE_MAX, 0, 6).height, 6u);
    EXPECT_EQ(library_planes(pieces, 0, 12, true), at_12);
    EXPECT_EQ(library_planes(pieces, 0, 6, true), at_6);
}

// ---------------------------------------------------------------------------
// Broken inputs: truncated, bytes changed, markers put in, bytes taken out.
// Whenever ours completes, the full decoder agrees; where the full decoder
// succeeds and ours does not, the caller pays only time. Those declines
// are counted.

TEST(ProgressiveBrokenInputs, OursSucceedsOnlyWhereTheFullDecoderAgrees)
{
    std::vector<bytes> fixtures;
    for (unsigned k = 0; k < 24; ++k) {
        bitmap_image image = shapes(5 + k * 11, 6 + k * 3, k, k % 4);
        int options = (k & 1 ? JBG_TPDON : 0) | (k & 2 ? JBG_DPON : 0) | (k & 4 ? JBG_SDRST : 0) |
                      (k & 8 ? JBG_TPBON : 0);
        fixtures.push_back(encode_layers(image, {1 + k % 3, k % 3 == 0 ? 0 : 3, options, 1 + k % 4,
                                                  k % 5 == 0 ? 20 : 0}));
    }
    random_bits random {99};
    int cases = 0;
    int ours_succeeded = 0;
    int full_succeeded = 0;
    int declines = 0;
    for (int n = 0; n < 4000; ++n) {
        bytes input = broken(fixtures[random.below(static_cast<std::uint32_t>(fixtures.size()))], random);
        if (input.size() < bih_size)
            continue;
        ++cases;
        unsigned long max_width = random.below(4) == 0 ? random.below(100) : 0;
        decoded ours = our_decoder_in(row_form::by_cost, input, max_width, 0, 1 + random.below(64));
        ASSERT_TRUE(full_decoder_agrees(input, ours, max_width)) << n;
        ours_succeeded += complete(ours.result);
        if (complete(full_decoder(input, SIZE_MAX, max_width).result)) {
            ++full_succeeded;
            declines += !complete(ours.result);
        }
    }
    std::cout << "[ broken  ] " << cases << " inputs: ours complete " << ours_succeeded
              << ", the full decoder " << full_succeeded << ", declined by ours " << declines << "\n";
    EXPECT_GT(ours_succeeded, cases / 5);
    EXPECT_LT(declines, full_succeeded / 20);
}

}
