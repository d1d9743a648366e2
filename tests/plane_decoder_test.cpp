// Our decoder for single-layer planes against JBIG-KIT: the arithmetic
// decoder decision by decision, the probability table state by state,
// images of every option against the full decoder, the marker segments
// where the full decoder was measured, and broken inputs: wherever ours
// returns JBG_EOK, the full decoder fed the same bytes ends at the same
// byte with the same rows.
#include "libunjbig/src/arith_decoder.h"
#include "libunjbig/src/decoder.h"
#include "decoder_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// The arithmetic decoder's parts, tested one by one.
using namespace unjbig_lib;

// ---------------------------------------------------------------------------
// Images and their encodings.

// Bands of rows, each row repeating a random run of pixels whose length
// changes from band to band: the encoder moves the AT pixel to the length
// of each band's run.
bitmap_image periodic_bitmap(unsigned long width, unsigned long height, unsigned long band,
                             unsigned seed)
{
    static const unsigned periods[] = {7, 19, 45, 11, 90, 5, 30, 60};
    bitmap_image image {width, height, std::vector<unsigned char>(width * height)};
    random_bits random {seed};
    for (unsigned long y = 0; y < height; ++y) {
        std::vector<unsigned char> run(periods[(y / band) % 8]);
        for (auto& pixel : run)
            pixel = random.below(2) != 0;
        for (unsigned long x = 0; x < width; ++x)
            image.pixels[y * width + x] = run[x % run.size()];
    }
    return image;
}

// The image with every other band of rows made noise (each pixel black
// or white at even odds): rows the decoder takes flat between rows it
// takes branching.
bitmap_image noise_bands(bitmap_image image, unsigned long band, unsigned seed)
{
    random_bits random {seed};
    for (unsigned long y = 0; y < image.height; ++y)
        if ((y / band) % 2 == 1)
            for (unsigned long x = 0; x < image.width; ++x)
                image.pixels[y * image.width + x] = random.below(2) != 0;
    return image;
}

// Black with white dots, every spacing pixels of every step rows (3 and 3
// for the three-line template, 2 and 5 for the two-line one): the context
// whose pixels are all black is met only at the dots and comes to expect
// white.
bitmap_image dots_on_black(unsigned long width, unsigned long height, unsigned long step,
                           unsigned long spacing)
{
    bitmap_image image {width, height, std::vector<unsigned char>(width * height, 1)};
    for (unsigned long y = 0; y < height; y += step)
        for (unsigned long x = 0; x < width; x += spacing)
            image.pixels[y * width + x] = 0;
    return image;
}

// White with black pixels strewn apart: each is a black pixel decided
// where every pixel around it is white, so the white runs before it end
// with the arithmetic decoder's registers at their tightest, a run as long
// as they allow and no more.
bitmap_image stars_on_white(unsigned long width, unsigned long height, unsigned long count,
                            unsigned seed)
{
    bitmap_image image {width, height, std::vector<unsigned char>(width * height, 0)};
    random_bits random {seed};
    for (unsigned long k = 0; k < count; ++k)
        image.pixels[random.below(static_cast<unsigned>(height)) * width +
                     random.below(static_cast<unsigned>(width))] = 1;
    return image;
}

struct encoding {
    int options = 0;       // header options, and JBG_SDRST
    unsigned long l0 = 0;  // 0: the encoder's choice
    int mx = 0;
    int order = 0;
};

// The full encoder, one plane, one layer.
bytes encode_plane(const bitmap_image& image, const encoding& e)
{
    return encode_bitmap(image, 0, e.order, e.options, e.l0, e.mx);
}

// The line encoder, as a fax machine sends: the height announced in the
// header (VLENGTH set when it is not the real one) and the real one in a
// NEWLEN after the last row.
bytes encode_fax(const bitmap_image& image, int options, unsigned long l0, int mx,
                 unsigned long announced)
{
    bytes rows = packed(image);
    std::size_t stride = unjbig_lib::row_bytes(image.width);
    bytes blank(stride);
    bytes out;
    jbg85_enc_state state;
    jbg85_enc_init(&state, image.width, announced, append_to, &out);
    if (announced != image.height)
        options |= JBG_VLENGTH;
    jbg85_enc_options(&state, options, l0, mx);
    for (unsigned long y = 0; y < image.height; ++y) {
        if (y + 1 == image.height && announced != image.height)
            jbg85_enc_newlen(&state, image.height);
        jbg85_enc_lineout(&state, rows.data() + y * stride,
                          y >= 1 ? rows.data() + (y - 1) * stride : blank.data(),
                          y >= 2 ? rows.data() + (y - 2) * stride : blank.data());
    }
    return out;
}

int count_markers(const bytes& bie, unsigned char code)
{
    int count = 0;
    for (const marker_at& m : markers_of(bie))
        count += m.code == code;
    return count;
}

bool has_stuffing(const bytes& bie)
{
    for (std::size_t i = bih_size; i + 1 < bie.size(); ++i)
        if (bie[i] == 0xFF && bie[i + 1] == 0x00)
            return true;
    return false;
}

bytes with(const bytes& bie, std::size_t at, const bytes& more)
{
    return inserted(bie, at, more);
}

bytes without(bytes bie, std::size_t from, std::size_t to)
{
    bie.erase(bie.begin() + static_cast<std::ptrdiff_t>(from), bie.begin() + static_cast<std::ptrdiff_t>(to));
    return bie;
}

void set_height(bytes& bie, std::uint32_t height)
{
    for (int k = 0; k < 4; ++k)
        bie[8 + k] = static_cast<unsigned char>(height >> (24 - 8 * k));
}

// ---------------------------------------------------------------------------
// The two decoders.

// Ours (the library's), fed block by block, its rows in the form asked
// for. Rows handed out are kept whatever the result.
decoded our_decoder_in(row_form form, const bytes& input, std::size_t block,
                       std::uint32_t stop_at)
{
    library_call call;
    call.block = block;
    call.form = form;
    call.stop_at = stop_at;
    return library_decoder(input, call);
}

// Whether our decoder takes the header as an image's.
bool decoder_takes(const bih& header)
{
    const unjbig_header h = library_header(header);
    return unjbig_check_header(&h) == UNJBIG_DONE;
}

// Ours as the tool runs it (each row's form by the cost of the row
// before), which must give what it gives with every row's decisions
// branching and with every row's flat: every case below tries all three.
decoded our_decoder(const bytes& input, std::size_t block = 8192, std::uint32_t stop_at = UINT32_MAX)
{
    decoded d = our_decoder_in(row_form::by_cost, input, block, stop_at);
    EXPECT_EQ(our_decoder_in(row_form::branching, input, block, stop_at), d) << "branching";
    EXPECT_EQ(our_decoder_in(row_form::flat, input, block, stop_at), d) << "flat";
    return d;
}

// ---------------------------------------------------------------------------
// The arithmetic decoder.

// Every state of the table, with either MPS, as the library's decoder
// moves it. One decision on prepared registers (A at or above 0x8000, so
// that no byte is read first) shows each entry: with C = 0 and A = 0xFFFF
// an MPS that leaves A - Qe, which gives Qe; with C = 0 and A the larger
// of 0x8000 and 2 Qe an MPS that renormalises without exchange (NMPS);
// with C at the bottom of the LPS sub-interval an LPS (NLPS, and the
// switch of the MPS).
TEST(ProbabilityTable, EveryStateMovesAsInTheLibrary)
{
    static unsigned char unused[4];
    auto decide = [](unsigned state, unsigned long a, unsigned long c, jbg_ardec_state& s) {
        std::memset(&s, 0, sizeof s);
        s.st[0] = static_cast<unsigned char>(state);
        s.a = a;
        s.c = c;
        s.ct = 8;
        s.pscd_ptr = unused;
        s.pscd_end = unused + sizeof unused;
        return arith_decode(&s, 0);
    };
    static jbg_ardec_state library;
    for (unsigned index = 0; index < probability_state_count; ++index) {
        const probability_state& entry = probability_states[index];
        for (unsigned mps = 0; mps < 2; ++mps) {
            unsigned state = mps << 7 | index;
            EXPECT_EQ(decide(state, 0xFFFF, 0, library), static_cast<int>(mps));
            EXPECT_EQ(0xFFFF - library.a, entry.qe) << "Qe of state " << index;
            EXPECT_EQ(library.st[0], state);

            unsigned long a = std::max<unsigned long>(2ul * entry.qe, 0x8000);
            EXPECT_EQ(decide(state, a, 0, library), static_cast<int>(mps));
            EXPECT_EQ(library.st[0], mps << 7 | entry.next_mps) << "NMPS of state " << index;

            EXPECT_EQ(decide(state, 0xFFFF, (0xFFFFul - entry.qe) << 16, library), static_cast<int>(mps ^ 1));
            unsigned after = (entry.switch_mps ? mps ^ 1 : mps) << 7 | entry.next_lps;
            EXPECT_EQ(library.st[0], after) << "NLPS and switch of state " << index;

            // The decoder's words say the same.
            std::uint32_t word = state_words.word[state];
            EXPECT_EQ(word & 0xffff, entry.qe);
            EXPECT_EQ(state_byte_of(word), state);
            auto transition = [word](unsigned lps, unsigned renormalised) {
                return state_words.after[transition_index(word, lps, renormalised)];
            };
            EXPECT_EQ(transition(0, 1), state_words.word[mps << 7 | entry.next_mps]);
            EXPECT_EQ(transition(1, 1), state_words.word[after]);
            EXPECT_EQ(transition(0, 0), word);
            EXPECT_EQ(transition(1, 0), word);
        }
    }
}

// Random data (0xFF runs stuffed, zero runs, a marker at the end or the
// data simply cut) and random context sequences: ours and arith_decode
// give the same decisions with the same C, A, bit counter and state bytes,
// read the same bytes, pad with zeros after the marker and run dry at the
// same decision where the data is cut. Ours reads bytes ahead where it can:
// what it holds must come back to the library's registers and place at
// every decision. Both forms of the decision, and both taken in turns.
TEST(ArithmeticDecoder, SameDecisionsRegistersAndStatesAsTheLibrary)
{
    enum class form { branching, flat, alternating };
    for (form f : {form::branching, form::flat, form::alternating}) {
        SCOPED_TRACE(f == form::branching ? "branching" : f == form::flat ? "flat" : "alternating");
        random_bits random {2024};
        static jbg_ardec_state library;
        int padded_decisions = 0;
        int starved = 0;
        int read_ahead = 0;
        for (int stream = 0; stream < 400; ++stream) {
            bytes data;
            // Long streams without 0xFF too: those are read ahead most.
            std::size_t length = random.below(stream % 4 == 0 ? 2000 : 200);
            unsigned stuffing = stream % 4 == 0 ? 200 : 10;
            while (data.size() < length) {
                unsigned kind = random.below(stuffing);
                if (kind == 0) {
                    data.insert(data.end(), {0xFF, 0x00});
                } else if (kind == 1) {
                    data.insert(data.end(), random.below(6), 0x00);
                } else {
                    auto byte = static_cast<unsigned char>(random.below(255));
                    data.push_back(byte);
                }
            }
            bool marker = random.below(4) != 0;
            if (marker)
                data.insert(data.end(), {0xFF, static_cast<unsigned char>(0x02 + random.below(6))});
            arith_decode_init(&library, 0);
            library.pscd_ptr = data.data();
            library.pscd_end = data.data() + data.size();

            std::uint32_t states[16];
            std::fill(std::begin(states), std::end(states), initial_context_word());
            byte_feed feed;
            feed.next = data.data();
            feed.end = data.data() + data.size();
            arith_input input;
            input.feed = &feed;
            arith_cursor cursor = arith_start(feed, input);
            unsigned skew = 1 + random.below(16);
            for (int decision = 0; decision < 12000; ++decision) {
                int context = static_cast<int>(random.below(skew));
                int expected = arith_decode(&library, context);
                bool flat = f == form::flat || (f == form::alternating && (decision / 7) % 2 == 0);
                unsigned ours;
                if (flat) {
                    // The shifts it starts with, as a row of flat decisions
                    // takes them at its start, and after each one.
                    unsigned shifts = arith_pending_shifts(cursor);
                    ours = arith_decide_flat(cursor, input, states[context], shifts);
                    ASSERT_EQ(shifts, arith_pending_shifts(cursor)) << "stream " << stream;
                } else {
                    ours = arith_decide(cursor, input, states[context]);
                }
                if (expected == -1) {
                    // The library waits for more data; ours ran dry on the
                    // same decision.
                    ASSERT_FALSE(marker);
                    ASSERT_TRUE(input.starved) << "stream " << stream << " decision " << decision;
                    ++starved;
                    break;
                }
                ASSERT_FALSE(input.starved) << "stream " << stream << " decision " << decision;
                ASSERT_EQ(static_cast<int>(ours), expected) << "stream " << stream << " decision " << decision;
                arith_library_registers registers = arith_as_library(cursor);
                ASSERT_EQ(registers.c, library.c) << "stream " << stream << " decision " << decision;
                ASSERT_EQ(cursor.a, library.a) << "stream " << stream << " decision " << decision;
                ASSERT_EQ(registers.ct, library.ct) << "stream " << stream << " decision " << decision;
                ASSERT_EQ(state_byte_of(states[context]), library.st[context]);
                // The library leaves the marker's 0xFF unread; ours has taken
                // it and keeps the marker pending.
                std::size_t read = static_cast<std::size_t>(arith_unread(cursor) - data.data()) -
                                   (input.marker_pending ? 1 : 0);
                ASSERT_EQ(read, static_cast<std::size_t>(library.pscd_ptr - data.data()));
                padded_decisions += cursor.ct < 0;
                read_ahead += arith_bytes_ahead(cursor) > 0;
            }
        }
        EXPECT_GT(padded_decisions, 10000);
        EXPECT_GT(starved, 30);
        EXPECT_GT(read_ahead, 100000);
    }
}

// The table the decoder uses is the one the tests confirmed, and every
// state after any decision stays a state of the table.
TEST(ArithmeticDecoder, TransitionsStayInTheTable)
{
    for (unsigned byte = 0; byte < 256; ++byte) {
        if ((byte & 0x7f) >= probability_state_count)
            continue;
        for (unsigned lps = 0; lps < 2; ++lps) {
            std::uint32_t after = state_words.after[transition_index(state_words.word[byte], lps, 1)];
            EXPECT_LT(state_byte_of(after) & 0x7f, probability_state_count);
        }
    }
}

// ---------------------------------------------------------------------------
// Images against the full decoder.

struct image_case {
    const char* name;
    bitmap_image image;
    encoding e;
};

void PrintTo(const image_case& c, std::ostream* os)
{
    *os << c.name;
}

// The same image, decoded by both, with the marker segments the encoders
// do not write put in: comments after the header and between all
// entities, and a private DP table.
std::vector<std::pair<const char*, bytes>> variants(const bytes& bie)
{
    bytes commented = bie;
    std::vector<std::size_t> ends = stripe_ends(bie);
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        commented = inserted(commented, *end, comment("between"));
    commented = inserted(commented, bih_size, comment("after the header"));
    bytes table = bie;
    table[19] = static_cast<unsigned char>((table[19] | JBG_DPON | JBG_DPPRIV) & ~JBG_DPLAST);
    bytes dp(::private_dp_table_size);
    for (std::size_t i = 0; i < dp.size(); ++i)
        dp[i] = static_cast<unsigned char>(i * 7);
    table = inserted(table, bih_size, dp);
    return {{"as encoded", bie}, {"with comments", commented}, {"with a private DP table", table}};
}

class PlaneDecoderImages : public testing::TestWithParam<image_case> {};

TEST_P(PlaneDecoderImages, SameRowsHeightAndEnd)
{
    const image_case& c = GetParam();
    bytes bie = encode_plane(c.image, c.e);
    for (const auto& [what, input] : variants(bie)) {
        decoded full = full_decoder(input);
        ASSERT_EQ(full.result, JBG_EOK) << what;
        ASSERT_EQ(full.rows, packed(c.image)) << what;
        for (std::size_t block : {std::size_t {8192}, std::size_t {1}, std::size_t {13}}) {
            decoded ours = our_decoder(input, block);
            EXPECT_EQ(ours, full) << what << ", blocks of " << block;
        }
    }
}

image_case plain(const char* name, unsigned long width, unsigned long height, encoding e = {})
{
    return {name, test_bitmap(width, height, static_cast<unsigned>(width + height)), e};
}

INSTANTIATE_TEST_SUITE_P(Widths, PlaneDecoderImages, testing::Values(
    plain("Width1", 1, 40, {0, 8}), plain("Width7", 7, 40, {0, 8}), plain("Width8", 8, 40, {0, 8}),
    plain("Width9", 9, 40, {0, 8}), plain("Width63", 63, 50), plain("Width64", 64, 50),
    plain("Width65", 65, 50), plain("Fax1728", 1728, 60, {JBG_TPBON}),
    plain("Fax1729", 1729, 60, {JBG_LRLTWO}), plain("Large", 4999, 240, {JBG_TPBON, 64})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(HeightsAndStripes, PlaneDecoderImages, testing::Values(
    plain("Height1", 300, 1), plain("Height2", 300, 2), plain("Height11", 90, 11, {0, 4}),
    plain("Height333", 200, 333, {JBG_TPBON, 10}), plain("Stripes2", 70, 41, {0, 2}),
    plain("Stripes3", 70, 41, {JBG_TPBON, 3}), plain("Stripes128", 70, 300, {0, 128}),
    plain("OneStripeTallerThanImage", 70, 30, {0, 1000})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Options, PlaneDecoderImages, testing::Values(
    plain("TwoLines", 150, 80, {JBG_LRLTWO, 16}),
    plain("TypicalPrediction", 150, 80, {JBG_TPBON, 16}),
    plain("TwoLinesTypicalPrediction", 150, 80, {JBG_LRLTWO | JBG_TPBON, 16}),
    plain("Reset", 150, 80, {JBG_SDRST, 16}),
    plain("ResetOneRowStripes", 150, 30, {JBG_SDRST | JBG_TPBON, 2}),
    plain("ResetTwoLines", 150, 80, {JBG_SDRST | JBG_LRLTWO | JBG_TPBON, 7}),
    image_case {"AtMoves", periodic_bitmap(300, 256, 32, 1), {0, 16, 20}},
    image_case {"AtMovesFar", periodic_bitmap(400, 256, 32, 2), {JBG_TPBON, 16, 127}},
    image_case {"AtMovesTwoLines", periodic_bitmap(300, 256, 64, 3), {JBG_LRLTWO, 32, 64}},
    image_case {"AtMovesReset", periodic_bitmap(300, 256, 32, 4), {JBG_SDRST, 16, 90}},
    image_case {"StarsOnWhite", stars_on_white(2000, 300, 3000, 8), {0, 64}},
    image_case {"StarsOnWhiteTwoLines", stars_on_white(1999, 300, 600, 9), {JBG_LRLTWO, 300}},
    image_case {"DotsOnBlack", dots_on_black(240, 60, 3, 3), {0, 30}},
    image_case {"DotsOnBlackTwoLines", dots_on_black(240, 60, 2, 5), {JBG_LRLTWO, 30}},
    image_case {"NoiseBands", noise_bands(test_bitmap(600, 160, 5), 12, 5), {0, 32}},
    image_case {"NoiseBandsTwoLines", noise_bands(test_bitmap(601, 160, 6), 9, 6),
                {JBG_LRLTWO | JBG_TPBON, 40}},
    image_case {"NoiseBandsAtMoves", noise_bands(periodic_bitmap(400, 256, 32, 7), 16, 7),
                {JBG_TPBON, 16, 127}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixtures above use what they are meant to: AT moves (several in an
// image), 0xFF in the data, SDRST.
TEST(PlaneDecoderImageFixtures, CoverWhatTheyNameBeyondTheHeader)
{
    bytes far = encode_plane(periodic_bitmap(400, 256, 32, 2), {JBG_TPBON, 16, 127});
    EXPECT_GE(count_markers(encode_plane(periodic_bitmap(300, 256, 32, 1), {0, 16, 20}), 0x06), 4);
    EXPECT_GE(count_markers(far, 0x06), 4);
    EXPECT_GE(count_markers(encode_plane(periodic_bitmap(300, 256, 64, 3), {JBG_LRLTWO, 32, 64}), 0x06), 3);
    bytes reset = encode_plane(periodic_bitmap(300, 256, 32, 4), {JBG_SDRST, 16, 90});
    EXPECT_GE(count_markers(reset, 0x06), 4);
    EXPECT_EQ(count_markers(reset, 0x03), 16);
    bool beyond_64 = false;
    for (const marker_at& m : markers_of(far))
        beyond_64 = beyond_64 || (m.code == 0x06 && far[m.at + 6] > 64);
    EXPECT_TRUE(beyond_64);
    EXPECT_TRUE(has_stuffing(encode_plane(test_bitmap(1728, 60, 1788), {JBG_TPBON})));

    // Rows of noise bands are taken flat, the others branching, and the
    // AT pixel moves in both.
    bitmap_image bands = noise_bands(periodic_bitmap(400, 256, 32, 7), 16, 7);
    bytes moved = encode_plane(bands, {JBG_TPBON, 16, 127});
    EXPECT_GE(count_markers(moved, 0x06), 4);
    int flat = 0;
    int branching = 0;
    int moved_flat = 0;
    unjbig_decoder* decoder = nullptr;
    ASSERT_EQ(unjbig_create(nullptr, &decoder), UNJBIG_DONE);
    std::size_t at = 0;
    for (int result = UNJBIG_ROW; result == UNJBIG_ROW || result == UNJBIG_HEADER;) {
        std::size_t taken = 0;
        result = unjbig_decode(decoder, moved.data() + at, moved.size() - at, &taken);
        at += taken;
        if (result == UNJBIG_ROW) {
            // The form the next row takes.
            const unjbig_lib::plane_state& plane = decoder->planes[0];
            (plane.flat ? flat : branching)++;
            moved_flat += plane.flat && plane.tx != 0;
        }
    }
    EXPECT_EQ(unjbig_finish(decoder), UNJBIG_DONE);
    unjbig_destroy(decoder);
    struct {
        int flat, branching, moved_flat;
    } seen {flat, branching, moved_flat};
    EXPECT_GT(seen.flat, 32);
    EXPECT_GT(seen.branching, 32);
    EXPECT_GT(seen.moved_flat, 16);
}

// The fixture encoder's own output, the tool's usual input, and a page as
// the fixture encoder makes it through the line encoder.
TEST(PlaneDecoderFixtureEncoder, OutputAsTheFullDecoder)
{
    std::string pbm = to_pbm(test_bitmap(517, 211, 9));
    for (const std::vector<std::string>& options :
         {std::vector<std::string> {}, {"-s", "5", "-O", "72", "-m", "16"}, {"-o", "0", "-O", "0x218"},
          {"-T", "-s", "16"}, {"-T", "-O", "8", "-s", "9", "-Y", "400"}}) {
        std::string bie = encode(pbm, options);
        bytes input(bie.begin(), bie.end());
        decoded ours = our_decoder(input);
        EXPECT_EQ(ours.result, JBG_EOK) << options.size();
        EXPECT_EQ(ours.rows, packed(test_bitmap(517, 211, 9)));
        EXPECT_TRUE(full_decoder_agrees(input, ours));
    }
}

// ATMOVEs put before random stripes, at random rows (in any order, some
// past the stripe, some twice), to any place up to MX = 127: the full
// decoder takes them all, applying every move whose row comes in the
// order read, and so does ours, moves onto pixels of the fixed template
// (tx 1-2, two-line 1-4) included.
TEST(PlaneDecoderAtMoves, AnyRowsAndPlacesAsTheFullDecoder)
{
    random_bits random {7};
    int decoded_by_both = 0;
    for (int n = 0; n < 400; ++n) {
        bitmap_image image = test_bitmap(1 + random.below(200), 1 + random.below(50), static_cast<unsigned>(n));
        encoding e {static_cast<int>((random.below(2) != 0 ? JBG_TPBON : 0) |
                                     (random.below(2) != 0 ? JBG_LRLTWO : 0) |
                                     (random.below(3) == 0 ? JBG_SDRST : 0)),
                    1 + random.below(12)};
        bytes bie = encode_plane(image, e);
        bie[16] = 127;
        std::vector<std::size_t> places = stripe_ends(bie);
        places.insert(places.begin(), bih_size);
        for (auto place = places.rbegin(); place != places.rend(); ++place) {
            if (*place >= bie.size() || random.below(3) == 0)
                continue;
            for (unsigned k = 1 + random.below(4); k > 0; --k) {
                unsigned tx = random.below(4) == 0 ? 0 : random.below(128);
                bie = inserted(bie, *place, atmove(random.below(static_cast<std::uint32_t>(e.l0) + 3), tx));
            }
        }
        decoded ours = our_decoder(bie, 1 + random.below(40));
        decoded full = full_decoder(bie);
        if (full.result == JBG_EOK) {
            EXPECT_EQ(ours, full) << n;
        }
        EXPECT_TRUE(full_decoder_agrees(bie, ours)) << n;
        decoded_by_both += ours.result == JBG_EOK;
    }
    EXPECT_GT(decoded_by_both, 250);
}

// Moves onto a pixel of the fixed template (tx 1-2, two-line 1-4): the
// full decoder takes the AT pixel as white, as one moved past the row's
// start (tx 127 on rows 70 wide), not as the pixel it lands on; the move
// after tx = 2 or 4 takes that pixel. Once contexts have learnt, each
// differs from no move. Streams of noise data, two stripes of 12 rows,
// the move at places within them, each tx from 1 to the first beyond the
// fixed template; ours as the full decoder.
TEST(PlaneDecoderAtMoves, OntoTheFixedTemplateAsTheFullDecoder)
{
    struct place_case {
        const char* name;
        std::uint32_t width;
        std::uint32_t row;  // of the move, within its stripe
        int stripe;         // before whose data (-1: after the first's rows)
        bool reset;         // SDRST ends the first stripe
        bool moves;         // the rows differ from no move
    };
    const place_case cases[] = {
        {"first row of the image", 70, 0, 0, false, true},
        {"in the first stripe", 70, 5, 0, false, true},
        {"first row of the second stripe", 70, 0, 1, false, true},
        {"second stripe after SDRST", 70, 4, 1, true, true},
        {"after the first stripe's rows", 70, 0, -1, false, false},
        {"rows of 3", 3, 2, 0, false, true},
    };
    for (const place_case& c : cases) {
        for (int options : {0, JBG_LRLTWO}) {
            unsigned fixed = options != 0 ? 4 : 2;
            random_bits random {c.width + c.row};
            std::string head = make_header(0, 0, 1, c.width, 24, 12, 127, 0, 0, options);
            bytes first = noise_data(random, c.width * 12 / 24);
            bytes second = noise_data(random, c.width * 12 / 24);
            auto stream = [&](const bytes& move) {
                bytes bie(head.begin(), head.end());
                for (int stripe : {0, 1}) {
                    if (stripe == c.stripe)
                        bie.insert(bie.end(), move.begin(), move.end());
                    const bytes& data = stripe == 0 ? first : second;
                    bie.insert(bie.end(), data.begin(), data.end());
                    if (stripe == 0 && c.stripe == -1)
                        bie.insert(bie.end(), move.begin(), move.end());
                    bie.insert(bie.end(), {0xFF, static_cast<unsigned char>(stripe == 0 && c.reset ? 0x03 : 0x02)});
                }
                return bie;
            };
            decoded unmoved = full_decoder(stream({}));
            for (unsigned tx = 1; tx <= fixed + 1; ++tx) {
                std::string name = std::string(c.name) + (options != 0 ? ", two lines" : "") + ", tx " + std::to_string(tx);
                bytes input = stream(atmove(c.row, tx));
                decoded full = full_decoder(input);
                ASSERT_EQ(full.result, JBG_EOK) << name;
                EXPECT_EQ(our_decoder(input), full) << name;
                if (tx <= fixed) {
                    EXPECT_EQ(full_decoder(stream(atmove(c.row, 127))).rows, full.rows) << name;
                }
                EXPECT_EQ(full.rows != unmoved.rows, c.moves) << name;
            }
        }
    }
}

// What the full decoder allows in ATMOVEs: tx up to MX (which is at most
// 127), no ty other than 0, at most 64 in a stripe.
TEST(PlaneDecoderAtMoves, RefusedAsTheFullDecoderRefusesThem)
{
    bytes bie = encode_plane(test_bitmap(100, 30, 3), {0, 8});
    bie[16] = 20;
    bie[17] = 2;
    std::size_t second = stripe_ends(bie)[0];
    struct refusal {
        bytes moves;
        int ours;
        int full;
    };
    bytes many;
    for (int k = 0; k < 65; ++k) {
        bytes move = atmove(0, 5);
        many.insert(many.end(), move.begin(), move.end());
    }
    for (const refusal& r : {refusal {atmove(0, 21), JBG_EINVAL, JBG_EINVAL},
                             refusal {atmove(0, 5, 1), JBG_EIMPL, JBG_EIMPL},
                             refusal {atmove(0, 5, 3), JBG_EINVAL, JBG_EINVAL},
                             refusal {many, JBG_EIMPL, JBG_EIMPL}}) {
        bytes input = inserted(bie, second, r.moves);
        EXPECT_EQ(our_decoder(input).result, r.ours);
        EXPECT_EQ(full_decoder(input).result, r.full);
    }
}

// An ATMOVE after a stripe's rows (before its SDNORM, or where it ends
// the stripe's data early) the full decoder checks and counts among that
// stripe's moves, but the rows it would move are decoded already: it
// moves nothing. Ours the same.
TEST(PlaneDecoderAtMoves, AfterAStripesRowsMoveNothing)
{
    bytes bie = encode_plane(test_bitmap(61, 24, 1), {0, 8});
    bie[16] = 20;
    std::vector<std::size_t> ends = stripe_ends(bie);
    decoded plain = full_decoder(bie);
    ASSERT_EQ(plain.result, JBG_EOK);
    auto moves = [](int count) {
        bytes all;
        for (int k = 0; k < count; ++k) {
            bytes move = atmove(k % 9, 5);
            all.insert(all.end(), move.begin(), move.end());
        }
        return all;
    };
    for (unsigned tx : {5u, 1u, 0u}) {
        bytes input = with(bie, ends[0] - 2, atmove(0, tx));
        EXPECT_EQ(full_decoder(input).rows, plain.rows);
        EXPECT_EQ(our_decoder(input), full_decoder(input)) << tx;
    }
    // The data of the second stripe cut short by the move, at a row to come.
    std::size_t middle = (ends[0] + ends[1]) / 2;
    bytes cut = without(bie, middle, ends[1] - 2);
    bytes moved = with(cut, middle, atmove(7, 5));
    EXPECT_EQ(full_decoder(moved).rows, full_decoder(cut).rows);
    EXPECT_EQ(our_decoder(moved), full_decoder(moved));
    // 64 moves at most in a stripe, those before it and after its rows.
    struct count_case {
        int before;
        int after;
        int result;
    };
    for (const count_case& c : {count_case {34, 30, JBG_EOK}, count_case {35, 30, JBG_EIMPL},
                                count_case {0, 65, JBG_EIMPL}}) {
        bytes input = with(with(bie, ends[1] - 2, moves(c.after)), ends[0], moves(c.before));
        EXPECT_EQ(full_decoder(input).result, c.result) << c.before << " " << c.after;
        EXPECT_EQ(our_decoder(input).result, c.result) << c.before << " " << c.after;
        EXPECT_TRUE(full_decoder_agrees(input, our_decoder(input)));
    }
    bytes invalid = with(bie, ends[0] - 2, atmove(0, 21));
    EXPECT_EQ(full_decoder(invalid).result, JBG_EINVAL);
    EXPECT_EQ(our_decoder(invalid).result, JBG_EINVAL);
}

// Stripes of one row: on some images the library's encoder and its full
// decoder disagree (the decoder finds data after a stripe's row); ours
// ends as the full decoder does, at the same byte, whether it succeeds or
// not. How many of the encoder's streams fail differs from machine to
// machine (its output for one-row stripes is not the same on every run),
// so the streams are also tried with bytes added at the end of a stripe's
// data, which is where the disagreement lies.
TEST(PlaneDecoderOneRowStripes, EndAsTheFullDecoder)
{
    int succeeded = 0;
    int failed = 0;
    auto compare = [&](const bytes& input, unsigned seed) {
        decoded full = full_decoder(input);
        decoded ours = our_decoder(input, 1 + seed);
        EXPECT_EQ(ours.result, full.result) << seed;
        EXPECT_EQ(ours.consumed, full.consumed) << seed;
        if (full.result == JBG_EOK) {
            EXPECT_EQ(ours, full) << seed;
            ++succeeded;
        } else {
            ++failed;
        }
    };
    for (unsigned seed = 0; seed < 40; ++seed) {
        bitmap_image image = test_bitmap(30 + seed * 7, 20 + seed, seed);
        bytes bie = encode_plane(image, {seed % 2 != 0 ? JBG_TPBON : 0, 1});
        compare(bie, seed);
        std::vector<std::size_t> ends = stripe_ends(bie);
        for (std::size_t stripe : {std::size_t {0}, ends.size() / 2})
            for (const bytes& extra : {bytes {0x00}, bytes {0x5A, 0xC3, 0x81}, bytes {0xFF, 0x00}})
                compare(with(bie, ends[stripe] - 2, extra), seed);
    }
    EXPECT_GT(succeeded, 10);
    EXPECT_GT(failed, 10);
}

// ---------------------------------------------------------------------------
// Planes of an image of several planes, each fed as a BIE of one plane:
// the header with P = 1 and that plane's stripe data entities in order.

bytes plane_bie(const bytes& bie, unsigned plane)
{
    bih header = read_bih(bie.data());
    bytes one(bie.begin(), bie.begin() + bih_size);
    one[2] = 1;
    std::size_t from = bih_size;
    std::uint64_t index = 0;
    for (std::size_t end : stripe_ends(bie)) {
        if (plane_of_entity(header, index++) == plane)
            one.insert(one.end(), bie.begin() + static_cast<std::ptrdiff_t>(from),
                       bie.begin() + static_cast<std::ptrdiff_t>(end));
        from = end;
    }
    return one;
}

TEST(PlaneDecoderPlanes, EachPlaneAsTheFullDecoderDecodesTheImage)
{
    gray_image picture = test_graymap(211, 97, 255, 4);
    for (const char* order : {"0", "2", "3", "4", "5", "6", "11"}) {
        std::string encoded = encode(to_pgm(picture), {"-o", order, "-s", "9", "-m", "8"});
        bytes bie(encoded.begin(), encoded.end());
        jbg_dec_state state;
        jbg_dec_init(&state);
        std::size_t used = 0;
        ASSERT_EQ(jbg_dec_in(&state, bie.data(), bie.size(), &used), JBG_EOK) << order;
        ASSERT_EQ(jbg_dec_getplanes(&state), 8);
        for (unsigned plane = 0; plane < 8; ++plane) {
            bytes input = plane_bie(bie, plane);
            decoded ours = our_decoder(input);
            ASSERT_EQ(ours.result, JBG_EOK) << "order " << order << " plane " << plane;
            EXPECT_EQ(ours.consumed, input.size());
            const unsigned char* rows = jbg_dec_getimage(&state, static_cast<int>(plane));
            EXPECT_EQ(ours.rows, bytes(rows, rows + jbg_dec_getsize(&state)))
                << "order " << order << " plane " << plane;
            EXPECT_TRUE(full_decoder_agrees(input, ours));
        }
        jbg_dec_free(&state);
    }
}

// ---------------------------------------------------------------------------
// Streams of variable length (VLENGTH), as fax machines send them.

// Heights announced above the real one, stripes of any height, rows
// ending at and between stripe ends, white rows at the bottom (whose data
// ends early): all decode, and as the full decoder does. A NEWLEN after
// the stripe of the last row ends the image only after one more (empty)
// stripe, which the line encoder writes and the full decoder wants. When
// the announced height ends in the stripe of the last row, that stripe is
// the image's last: the NEWLEN after it is never read, and the image has
// the announced height, its last rows decoded from zeros.
TEST(PlaneDecoderVariableLength, NewlenAsTheFullDecoder)
{
    random_bits random {11};
    int shortened = 0;
    for (int n = 0; n < 1500; ++n) {
        bitmap_image image = test_bitmap(1 + random.below(150), 1 + random.below(70), static_cast<unsigned>(n));
        if (random.below(3) == 0)
            std::fill(image.pixels.begin() + static_cast<std::ptrdiff_t>(image.width * (image.height / 2)),
                      image.pixels.end(), 0);
        int options = (random.below(2) != 0 ? JBG_TPBON : 0) | (random.below(2) != 0 ? JBG_LRLTWO : 0);
        unsigned long l0 = 1 + random.below(20);
        unsigned long announced = image.height + random.below(3) * (1 + random.below(40));
        bytes bie = encode_fax(image, options, l0, random.below(3) == 0 ? 20 : 0, announced);
        decoded ours = our_decoder(bie, 1 + random.below(30));
        ASSERT_EQ(ours.result, JBG_EOK) << n;
        ASSERT_TRUE(full_decoder_agrees(bie, ours)) << n;
        bytes rows = packed(image);
        ASSERT_EQ(bytes(ours.rows.begin(), ours.rows.begin() + static_cast<std::ptrdiff_t>(rows.size())), rows) << n;
        // (The line encoder writes the NEWLEN before the stripe when the
        // last row is that stripe's first.)
        if ((announced - 1) / l0 == (image.height - 1) / l0 && (image.height - 1) % l0 != 0) {
            ASSERT_EQ(ours.height, announced) << n;
        } else {
            ASSERT_EQ(ours.height, image.height) << n;
            ASSERT_EQ(ours.consumed, bie.size()) << n;
            shortened += announced != image.height;
        }
    }
    EXPECT_GT(shortened, 700);
}

// A NEWLEN inside a stripe's data, the data cut short before it, in any
// stripe, the last included; the new height may lie below rows already
// decoded. Wherever ours completes the image, the full decoder agrees.
TEST(PlaneDecoderVariableLength, NewlenThatCutsAStripesDataOursCompletesOnlyAsTheFullDecoder)
{
    random_bits random {13};
    int completed = 0;
    for (int n = 0; n < 600; ++n) {
        bitmap_image image = test_bitmap(8 + random.below(300), 2 + random.below(40), static_cast<unsigned>(n));
        int options = JBG_VLENGTH | (random.below(2) != 0 ? JBG_TPBON : 0) |
                      (random.below(2) != 0 ? JBG_LRLTWO : 0);
        unsigned long l0 = 1 + random.below(static_cast<std::uint32_t>(image.height) + 8);
        bytes bie = encode_fax(image, options, l0, 0, image.height);
        std::vector<std::size_t> ends = stripe_ends(bie);
        std::size_t k = random.below(2) == 0 ? ends.size() - 1 : random.below(static_cast<std::uint32_t>(ends.size()));
        std::size_t start = k == 0 ? bih_size : ends[k - 1];
        std::size_t middle = start + (ends[k] - 2 - start) / 2;
        auto height = static_cast<std::uint32_t>(1 + random.below(static_cast<std::uint32_t>(image.height) + 1));
        bytes input = with(without(bie, middle, ends[k] - 2), middle, newlen(height));
        decoded ours = our_decoder(input, 1 + random.below(40));
        EXPECT_TRUE(full_decoder_agrees(input, ours)) << n;
        completed += ours.result == JBG_EOK;
    }
    EXPECT_GT(completed, 50);
}

// Heights unknown (YD = 0xFFFFFFFF), which the full decoder cannot hold:
// ours gives what the full decoder gives for the same stream with a
// finite height announced, one above the rows of the stripe after the
// last row, and stops right after the stripe that ends the image.
TEST(PlaneDecoderVariableLength, UnknownHeightAsTheFullDecoderWithAHeightAnnounced)
{
    random_bits random {12};
    int unknown = 0;
    for (int n = 0; n < 1500; ++n) {
        bitmap_image image = test_bitmap(1 + random.below(150), 1 + random.below(70), static_cast<unsigned>(n));
        unsigned long l0 = 1 + random.below(20);
        int options = (random.below(2) != 0 ? JBG_TPBON : 0) | (random.below(2) != 0 ? JBG_LRLTWO : 0);
        bytes bie = encode_fax(image, options, l0, 0, 0xffffffff);
        decoded ours = our_decoder(bie, 1 + random.below(30));
        ASSERT_EQ(ours.result, JBG_EOK) << n;
        ASSERT_EQ(ours.rows, packed(image)) << n;
        ASSERT_EQ(ours.height, image.height) << n;
        ASSERT_EQ(ours.consumed, bie.size()) << n;
        if (read_bih(bie.data()).height != 0xffffffff)
            continue; // the encoder knew the height before the first row
        ++unknown;
        bytes announced = bie;
        set_height(announced, static_cast<std::uint32_t>(((image.height - 1) / l0 + 2) * l0));
        EXPECT_EQ(full_decoder(announced), ours) << n;
    }
    EXPECT_GT(unknown, 1000);
}

// Placements of NEWLEN, and what follows it, as measured on the full
// decoder: a fax page of 20 rows in stripes of 8 whose header announces
// 100 (the line encoder writes: stripes ending after rows 7, 15 and 19,
// NEWLEN 20, an empty stripe).
struct placement {
    const char* name;
    std::function<bytes(const bytes&, const std::vector<marker_at>&)> change;
    int full;          // the full decoder's result
    int ours;          // ours: JBG_EOK where it agrees, else what it says
    std::uint32_t height; // when both give JBG_EOK
};

void PrintTo(const placement& p, std::ostream* os)
{
    *os << p.name;
}

bytes height_in_newlen(bytes bie, std::size_t at, std::uint32_t height)
{
    for (int k = 0; k < 4; ++k)
        bie[at + 2 + k] = static_cast<unsigned char>(height >> (24 - 8 * k));
    return bie;
}

class PlaneDecoderNewlen : public testing::TestWithParam<placement> {};

TEST_P(PlaneDecoderNewlen, AsTheFullDecoder)
{
    bitmap_image image = test_bitmap(40, 20, 3);
    bytes bie = encode_fax(image, 0, 8, 0, 100);
    std::vector<marker_at> m = markers_of(bie);
    // stripe ends, NEWLEN, empty stripe
    ASSERT_EQ(m.size(), 5u);
    ASSERT_EQ(m[3].code, 0x05);
    bytes input = GetParam().change(bie, m);
    decoded full = full_decoder(input);
    decoded ours = our_decoder(input, 7);
    EXPECT_EQ(full.result, GetParam().full);
    EXPECT_EQ(ours.result, GetParam().ours);
    if (full.result == JBG_EOK) {
        EXPECT_EQ(full.height, GetParam().height);
    }
    EXPECT_TRUE(full_decoder_agrees(input, ours));
    if (ours.result == JBG_EOK) {
        EXPECT_EQ(ours.height, GetParam().height);
        bytes expected = packed(image);
        expected.resize(std::min(expected.size(), unjbig_lib::row_bytes(40) * ours.height));
        EXPECT_EQ(bytes(ours.rows.begin(), ours.rows.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    }
}

using markers = std::vector<marker_at>;

INSTANTIATE_TEST_SUITE_P(Measured, PlaneDecoderNewlen, testing::Values(
    placement {"AsEncoded", [](const bytes& b, const markers&) { return b; }, JBG_EOK, JBG_EOK, 20},
    placement {"NoEmptyStripeAfter", [](const bytes& b, const markers& m) { return without(b, m[4].at, b.size()); },
               JBG_EAGAIN, JBG_EAGAIN, 0},
    placement {"BeforeTheLastStripe", [](const bytes& b, const markers& m) {
                   return with(without(b, m[3].at, b.size()), m[1].at + 2, newlen(20)); },
               JBG_EOK, JBG_EOK, 20},
    placement {"AfterTheHeader", [](const bytes& b, const markers& m) {
                   return with(without(b, m[3].at, b.size()), bih_size, newlen(20)); },
               JBG_EOK, JBG_EOK, 20},
    placement {"InsideTheStripeBeforeItsEnd", [](const bytes& b, const markers& m) {
                   return with(without(b, m[2].at, m[4].at), m[2].at, newlen(20)); },
               JBG_EOK, JBG_EOK, 20},
    placement {"CommentBeforeTheEmptyStripe", [](const bytes& b, const markers& m) { return with(b, m[4].at, comment("x")); },
               JBG_EOK, JBG_EOK, 20},
    placement {"AtMoveBeforeTheEmptyStripe", [](const bytes& b, const markers& m) { return with(b, m[4].at, atmove(0, 0)); },
               JBG_EOK, JBG_EOK, 20},
    placement {"StuffedByteInTheEmptyStripe", [](const bytes& b, const markers& m) { return with(b, m[4].at, {0xFF, 0x00}); },
               JBG_EOK, JBG_EOK, 20},
    placement {"DataInTheEmptyStripe", [](const bytes& b, const markers& m) { return with(b, m[4].at, {0x12}); },
               JBG_EINVAL, JBG_EINVAL, 0},
    placement {"SecondNewlenLower", [](const bytes& b, const markers& m) { return with(b, m[4].at, newlen(19)); },
               JBG_EOK, JBG_EOK, 19},
    placement {"LowerThanTheLastStripe", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 17); },
               JBG_EOK, JBG_EOK, 17},
    placement {"IntoTheRestOfTheStripe", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 23); },
               JBG_EOK, JBG_EOK, 23},
    placement {"PastTheStripe", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 25); },
               JBG_EOK, JBG_EOK, 25},
    placement {"SameAsAnnounced", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 100); },
               JBG_EAGAIN, JBG_EAGAIN, 0},
    placement {"AboveAnnounced", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 101); },
               JBG_EINVAL, JBG_EINVAL, 0},
    placement {"Zero", [](const bytes& b, const markers& m) { return height_in_newlen(b, m[3].at, 0); },
               JBG_EAGAIN, JBG_EINVAL, 0},
    placement {"WithoutVlength", [](const bytes& b, const markers&) { bytes c = b; c[19] &= ~JBG_VLENGTH; return c; },
               JBG_EINVAL, JBG_EINVAL, 0},
    placement {"AbortAfterIt", [](const bytes& b, const markers& m) { return with(b, m[4].at, {0xFF, 0x04}); },
               JBG_EABORT, JBG_EABORT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A NEWLEN below the rows handed out: the full decoder, holding the image,
// cuts it there, and so does ours (its caller drops the rows past the
// height); on a stream of unknown height, which the full decoder cannot
// hold, ours gives what it gives for the same stream with a height
// announced.
TEST(PlaneDecoderVariableLength, NewlenBelowRowsHandedOut)
{
    bitmap_image image = test_bitmap(40, 20, 3);
    bytes cut = packed(image);
    cut.resize(unjbig_lib::row_bytes(40) * 12);
    for (std::uint32_t announced : {100u, 0xffffffffu}) {
        bytes bie = encode_fax(image, 0, 8, 0, announced);
        markers m = markers_of(bie);
        bytes input = height_in_newlen(bie, m[3].at, 12);
        decoded ours = our_decoder(input);
        EXPECT_EQ(ours.result, JBG_EOK);
        EXPECT_EQ(ours.height, 12u);
        EXPECT_EQ(ours.rows, cut);
        if (announced != 0xffffffffu) {
            EXPECT_TRUE(full_decoder_agrees(input, ours));
        }
    }
}

// ---------------------------------------------------------------------------
// Marker segments and stripe ends.

struct marker_case {
    const char* name;
    std::function<bytes(const bytes&, const std::vector<std::size_t>&)> change;
    int full;
    int ours;
};

void PrintTo(const marker_case& c, std::ostream* os)
{
    *os << c.name;
}

class PlaneDecoderMarkers : public testing::TestWithParam<marker_case> {};

// An image of 24 rows in three stripes, with the change of the case made.
TEST_P(PlaneDecoderMarkers, AsTheFullDecoder)
{
    bytes bie = encode_plane(test_bitmap(40, 24, 3), {0, 8});
    std::vector<std::size_t> ends = stripe_ends(bie);
    ASSERT_EQ(ends.size(), 3u);
    bytes input = GetParam().change(bie, ends);
    decoded full = full_decoder(input);
    decoded ours = our_decoder(input, 5);
    EXPECT_EQ(full.result, GetParam().full);
    EXPECT_EQ(ours.result, GetParam().ours);
    EXPECT_TRUE(full_decoder_agrees(input, ours));
    if (ours.result == JBG_EOK && full.result == JBG_EOK) {
        EXPECT_EQ(ours, full);
    }
}

using ends_t = std::vector<std::size_t>;

INSTANTIATE_TEST_SUITE_P(Measured, PlaneDecoderMarkers, testing::Values(
    // What follows the last stripe is the caller's: not read.
    marker_case {"CommentAfterTheLastStripe", [](const bytes& b, const ends_t&) { return with(b, b.size(), comment("x")); },
                 JBG_EOK, JBG_EOK},
    marker_case {"AbortAfterTheLastStripe", [](const bytes& b, const ends_t&) { return with(b, b.size(), {0xFF, 0x04}); },
                 JBG_EOK, JBG_EOK},
    marker_case {"GarbageAfterTheLastStripe", [](const bytes& b, const ends_t&) { return with(b, b.size(), {1, 2, 3}); },
                 JBG_EOK, JBG_EOK},
    marker_case {"AbortAfterTheHeader", [](const bytes& b, const ends_t&) { return with(b, bih_size, {0xFF, 0x04}); },
                 JBG_EABORT, JBG_EABORT},
    marker_case {"AbortBetweenStripes", [](const bytes& b, const ends_t& e) { return with(b, e[0], {0xFF, 0x04}); },
                 JBG_EABORT, JBG_EABORT},
    marker_case {"AbortInsideTheData", [](const bytes& b, const ends_t& e) { return with(b, e[0] + 9, {0xFF, 0x04}); },
                 JBG_EABORT, JBG_EABORT},
    marker_case {"ReservedMarker", [](const bytes& b, const ends_t& e) { return with(b, e[0], {0xFF, 0x01}); },
                 JBG_EMARKER, JBG_EMARKER},
    marker_case {"UnknownMarkerInsideTheData", [](const bytes& b, const ends_t& e) { return with(b, e[0] + 9, {0xFF, 0x08}); },
                 JBG_EMARKER, JBG_EMARKER},
    marker_case {"DoubleEscape", [](const bytes& b, const ends_t& e) { return with(b, e[1] - 2, {0xFF}); },
                 JBG_EMARKER, JBG_EMARKER},
    // A comment where a stripe's data ends is taken; inside the data it
    // ends the data, and the rest is invalid.
    marker_case {"CommentBeforeAStripeEnd", [](const bytes& b, const ends_t& e) { return with(b, e[1] - 2, comment("x")); },
                 JBG_EOK, JBG_EOK},
    marker_case {"CommentInsideTheData", [](const bytes& b, const ends_t& e) { return with(b, e[0] + 9, comment("x")); },
                 JBG_EINVAL, JBG_EINVAL},
    // Bytes after a stripe's last row: those the arithmetic decoder reads
    // ahead are taken, more are invalid; 0xFF 0x00 pairs there are data.
    marker_case {"OneByteBeforeAStripeEnd", [](const bytes& b, const ends_t& e) { return with(b, e[1] - 2, {0x12}); },
                 JBG_EOK, JBG_EOK},
    marker_case {"BytesBeforeAStripeEnd", [](const bytes& b, const ends_t& e) { return with(b, e[1] - 2, {1, 2, 3, 4, 5}); },
                 JBG_EINVAL, JBG_EINVAL},
    marker_case {"StuffedBytesBeforeAStripeEnd", [](const bytes& b, const ends_t& e) {
                     return with(b, e[1] - 2, {0xFF, 0x00, 0xFF, 0x00}); },
                 JBG_EOK, JBG_EOK},
    // Data cut short is padded with zeros; a stripe may have none.
    marker_case {"EmptyStripe", [](const bytes& b, const ends_t& e) { return without(b, e[0], e[1] - 2); },
                 JBG_EOK, JBG_EOK},
    marker_case {"HalfAStripe", [](const bytes& b, const ends_t& e) { return without(b, (e[0] + e[1]) / 2, e[1] - 2); },
                 JBG_EOK, JBG_EOK},
    marker_case {"ExtraStripe", [](const bytes& b, const ends_t& e) { return with(b, e[0], {0xFF, 0x02}); },
                 JBG_EOK, JBG_EOK},
    marker_case {"StuffedByteStartingAStripe", [](const bytes& b, const ends_t& e) { return with(b, e[0], {0xFF, 0x00}); },
                 JBG_EOK, JBG_EOK},
    // SDRST where SDNORM was: the next stripe starts afresh.
    marker_case {"ResetInsteadOfNormal", [](const bytes& b, const ends_t& e) { bytes c = b; c[e[0] - 1] = 0x03; return c; },
                 JBG_EOK, JBG_EOK},
    marker_case {"CutInsideTheData", [](const bytes& b, const ends_t& e) { return without(b, e[1] - 5, b.size()); },
                 JBG_EAGAIN, JBG_EAGAIN},
    marker_case {"CutAfterAnEscape", [](const bytes& b, const ends_t& e) { return without(b, e[1] - 1, b.size()); },
                 JBG_EAGAIN, JBG_EAGAIN},
    marker_case {"CutInsideAComment", [](const bytes& b, const ends_t& e) { return with(without(b, e[0], b.size()), e[0], {0xFF, 0x07, 0, 0, 0, 9, 1}); },
                 JBG_EAGAIN, JBG_EAGAIN}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Headers.

// Every order byte and option byte, on two small images: the headers ours
// takes are those the full decoder takes (reserved bits and the SMID
// orders it rejects excluded), and it decodes them as the full decoder.
TEST(PlaneDecoderHeaders, TakenAsTheFullDecoderTakesThem)
{
    for (int options : {0, JBG_TPBON | JBG_LRLTWO}) {
        bytes bie = encode_plane(test_bitmap(23, 13, 5), {options, 4});
        for (int order = 0; order < 256; ++order) {
            for (int option = 0; option < 256; ++option) {
                bytes input = bie;
                input[18] = static_cast<unsigned char>(order);
                input[19] = static_cast<unsigned char>(option);
                if (has_private_dp_table(read_bih(input.data())))
                    input = inserted(input, bih_size, bytes(::private_dp_table_size, 0x11));
                bool takes = decoder_takes(read_bih(input.data()));
                decoded full = full_decoder(input);
                // Options that change the coding make the image undecodable,
                // but the header is taken: the decoder reads on.
                bool full_takes = full.result == JBG_EOK || full.consumed > bih_size;
                ASSERT_EQ(takes, full_takes) << "order " << order << " options " << option;
                if (takes) {
                    decoded ours = our_decoder(input);
                    ASSERT_TRUE(full_decoder_agrees(input, ours)) << "order " << order << " options " << option;
                    if (full.result == JBG_EOK) {
                        ASSERT_EQ(ours, full);
                    }
                }
            }
        }
    }
}

TEST(PlaneDecoderHeaders, FieldsAsTheFullDecoderTakesThem)
{
    bytes bie = encode_plane(test_bitmap(40, 20, 3), {0, 8});
    struct field_case {
        const char* name;
        std::function<void(bytes&)> change;
    };
    auto field = [](int at, std::uint32_t value) {
        return [at, value](bytes& b) {
            for (int k = 0; k < 4; ++k)
                b[static_cast<std::size_t>(at + k)] = static_cast<unsigned char>(value >> (24 - 8 * k));
        };
    };
    for (const field_case& c : {field_case {"width 0", field(4, 0)}, field_case {"height 0", field(8, 0)},
                                field_case {"stripes of 0", field(12, 0)},
                                field_case {"stripes taller than the image", field(12, 100)},
                                field_case {"no planes", [](bytes& b) { b[2] = 0; }},
                                field_case {"reserved byte", [](bytes& b) { b[3] = 1; }},
                                field_case {"lowest layer 1", [](bytes& b) { b[0] = 1; }},
                                field_case {"two layers", [](bytes& b) { b[1] = 1; }},
                                field_case {"MX 127", [](bytes& b) { b[16] = 127; }},
                                field_case {"MX 128", [](bytes& b) { b[16] = 128; }},
                                field_case {"MY 255", [](bytes& b) { b[17] = 255; }}}) {
        bytes input = bie;
        c.change(input);
        decoded full = full_decoder(input);
        bool takes = decoder_takes(read_bih(input.data()));
        // A header ours takes may still not decode (two layers here):
        // then neither decodes it.
        if (!takes) {
            EXPECT_NE(full.result, JBG_EOK) << c.name;
            continue;
        }
        decoded ours = our_decoder(input);
        EXPECT_EQ(ours.result, full.result) << c.name;
        if (full.result == JBG_EOK) {
            EXPECT_EQ(ours, full) << c.name;
        }
    }
    // A stream of unknown height: the full decoder cannot, ours takes it.
    bytes unknown = bie;
    set_height(unknown, 0xffffffff);
    EXPECT_EQ(full_decoder(unknown).result, JBG_EIMPL);
    EXPECT_TRUE(decoder_takes(read_bih(unknown.data())));
}

// What the decoder says it will hold for a row of any width is counted
// without overflow, and covers its rows.
TEST(PlaneDecoderHeaders, MemoryNeededChecked)
{
    for (std::uint32_t width : {1728u, 0xffffffffu}) {
        const std::string text = make_header(0, 0, 1, width, 0xffffffff, 128, 0, 0, 0, JBG_VLENGTH);
        const bytes header(text.begin(), text.end());
        unjbig_decoder* decoder = nullptr;
        ASSERT_EQ(unjbig_create(nullptr, &decoder), UNJBIG_DONE);
        EXPECT_EQ(unjbig_decode(decoder, header.data(), header.size(), nullptr), UNJBIG_HEADER);
        const std::uint64_t needed = unjbig_memory_needed(decoder);
        EXPECT_GE(needed, 3 * unjbig_lib::row_bytes(width));
        EXPECT_NE(needed, UINT64_MAX);
        unjbig_destroy(decoder);
    }
}

// ---------------------------------------------------------------------------
// Unknown heights: ours gives the verdict.

TEST(PlaneDecoderUnknownHeight, VerdictsOfItsOwn)
{
    bitmap_image image = test_bitmap(40, 30, 3);
    bytes bie = encode_fax(image, JBG_TPBON, 8, 0, 0xffffffff);
    ASSERT_EQ(read_bih(bie.data()).height, 0xffffffffu);
    std::vector<std::size_t> ends = stripe_ends(bie);
    EXPECT_EQ(our_decoder(without(bie, ends[1] + 3, bie.size())).result, JBG_EAGAIN);
    EXPECT_EQ(our_decoder(with(bie, ends[0], {0xFF, 0x04})).result, JBG_EABORT);
    EXPECT_EQ(our_decoder(with(bie, ends[1] - 2, {1, 2, 3, 4, 5})).result, JBG_EINVAL);
    EXPECT_EQ(our_decoder(with(bie, ends[0], {0xFF, 0x09})).result, JBG_EMARKER);
    // Without NEWLEN the rows go on until the input ends.
    decoded endless = our_decoder(without(bie, ends[2], bie.size()));
    EXPECT_EQ(endless.result, JBG_EAGAIN);
    EXPECT_GE(endless.rows.size(), 16 * unjbig_lib::row_bytes(40));
    EXPECT_LE(endless.rows.size(), 24 * unjbig_lib::row_bytes(40));
}

// A fax stream of unknown length coded as one stripe (L0 = YD = 0xFFFFFFFF):
// the line encoder ends the stripe's data with SDNORM, then NEWLEN, then an
// empty stripe. The NEWLEN is read before the rest of the stripe would be
// decoded from zeros, as the line decoder reads it (ours once padded out
// 2^32 - 1 rows first). Cut before the last stripe end or after the
// NEWLEN, the stream ends early for both. Ours waits for what follows the
// SDNORM before it decodes rows from zeros; the line decoder hands such
// rows out first: of a stream that is cut, ours hands out fewer.
TEST(PlaneDecoderUnknownHeight, OneStripeAsTheLineDecoder)
{
    random_bits random {17};
    const bytes white_page {0, 0, 1, 0, 0, 0, 6, 0xc0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0, 0, 0, JBG_VLENGTH | JBG_TPBON, 0xFF, 0x02, 0xFF, 0x05, 0, 0, 0, 100,
                            0xFF, 0x02};
    std::vector<bytes> streams {white_page};
    for (int n = 0; n < 20; ++n) {
        bitmap_image image = test_bitmap(1 + random.below(1000), 2 + random.below(200), static_cast<unsigned>(n));
        int options = (random.below(2) != 0 ? JBG_TPBON : 0) | (random.below(2) != 0 ? JBG_LRLTWO : 0);
        streams.push_back(encode_fax(image, options, 0xFFFFFFFF, random.below(2) == 0 ? 20 : 0, 0xFFFFFFFF));
    }
    for (std::size_t n = 0; n < streams.size(); ++n) {
        const bytes& bie = streams[n];
        ASSERT_EQ(read_bih(bie.data()).height, 0xFFFFFFFFu) << n;
        decoded line = line_decoder(bie);
        ASSERT_EQ(line.result, JBG_EOK) << n;
        decoded ours = our_decoder(bie, 1 + random.below(100));
        EXPECT_EQ(ours, line) << n;
        std::vector<std::size_t> ends = stripe_ends(bie);
        // Cut after the NEWLEN: the stream ended early. Cut after the
        // first stripe end: the rows go on from zeros until stopped.
        for (std::size_t cut : {bie.size() - 2, ends[0]}) {
            bytes short_stream(bie.begin(), bie.begin() + static_cast<std::ptrdiff_t>(cut));
            decoded line_cut = line_decoder(short_stream);
            decoded ours_cut = our_decoder(short_stream, 1 + random.below(100), line_decoder_rows);
            if (cut == ends[0]) {
                EXPECT_EQ(line_cut.rows.size(), line_decoder_rows * unjbig_lib::row_bytes(read_bih(bie.data()).width)) << n;
            } else {
                EXPECT_EQ(line_cut.result, JBG_EAGAIN) << n;
            }
            EXPECT_EQ(ours_cut.result, JBG_EAGAIN) << n;
            ASSERT_LE(ours_cut.rows.size(), line_cut.rows.size()) << n;
            EXPECT_TRUE(std::equal(ours_cut.rows.begin(), ours_cut.rows.end(), line_cut.rows.begin()))
                << n << " " << ours_cut << " " << line_cut << " cut " << cut << " of " << bie.size();
        }
    }
}

// ---------------------------------------------------------------------------
// Broken inputs: truncated, bytes changed, markers put in, bytes taken out.
// Whenever ours says JBG_EOK the full decoder agrees; where the full
// decoder succeeds and ours does not, the caller pays only time. Those
// declines are counted, by what ours said.

TEST(PlaneDecoderBrokenInputs, OursSucceedsOnlyWhereTheFullDecoderAgrees)
{
    std::vector<bytes> fixtures;
    for (unsigned k = 0; k < 24; ++k) {
        bitmap_image image = test_bitmap(5 + k * 13, 10 + k * 3, k);
        int options = (k & 1 ? JBG_TPBON : 0) | (k & 2 ? JBG_LRLTWO : 0);
        bytes bie = encode_plane(image, {options | (k & 4 ? JBG_SDRST : 0), 1 + k % 9, k & 8 ? 20 : 0});
        if (k % 3 == 0)
            bie = inserted(bie, bih_size, comment("abc"));
        fixtures.push_back(bie);
        fixtures.push_back(encode_fax(image, options, 1 + k % 7, 0, image.height + 5 + k));
    }
    random_bits random {99};
    int cases = 0;
    int ours_succeeded = 0;
    int full_succeeded = 0;
    int declined = 0;
    std::map<int, int> declined_with;
    for (int n = 0; n < 8000; ++n) {
        bytes input = broken(fixtures[random.below(static_cast<std::uint32_t>(fixtures.size()))], random);
        if (input.size() < bih_size)
            continue;
        ++cases;
        decoded ours = our_decoder(input, 1 + random.below(64));
        ASSERT_TRUE(full_decoder_agrees(input, ours)) << n;
        ours_succeeded += ours.result == JBG_EOK;
        if (full_decoder(input).result == JBG_EOK) {
            ++full_succeeded;
            if (ours.result != JBG_EOK) {
                ++declined;
                ++declined_with[ours.result];
            }
        }
    }
    std::cout << "[ broken  ] " << cases << " inputs: ours JBG_EOK " << ours_succeeded
              << ", the full decoder's " << full_succeeded << ", declined by ours " << declined;
    for (auto [result, count] : declined_with)
        std::cout << " (result " << result << ": " << count << ")";
    std::cout << "\n";
    EXPECT_GT(ours_succeeded, cases / 5);
    EXPECT_LT(declined, full_succeeded / 20);
}

}
