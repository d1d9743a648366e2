// The library model (library/decoder_model.h) against JBIG-KIT itself.
// Which headers the full decoder takes, first or after a finished image:
// the decoder is asked in this process, and every header it takes must
// have been predicted "might take". What it allocates: decoder_probe,
// run with malloc_counter preloaded, reports the bytes the library holds
// at every step, and the model must be at or a little above them.
#include "conversion/library/decoder_model.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- Images coded by the library's encoder

// Packed rows, leftmost pixel in the top bit, 1 = black; one per plane.
struct planes_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::vector<unsigned char>> planes;
    bool operator==(const planes_image&) const = default;
};

// Strokes, blocks and noise, different in every plane. A halftone is a
// random run of 40 pixels repeated along each row, shifted from row to
// row: the encoder moves the AT pixel 40 to the left for it (ATMOVE).
planes_image make_image(std::uint32_t width, std::uint32_t height, unsigned planes,
                        bool halftone = false)
{
    planes_image image {width, height, {}};
    std::uint32_t random = 12345;
    auto next = [&random] {
        random = random * 1664525u + 1013904223u;
        return random >> 8;
    };
    constexpr unsigned period = 40;
    std::vector<bool> run(period);
    for (unsigned i = 0; i < period; ++i)
        run[i] = next() % 2 == 0;
    for (unsigned plane = 0; plane < planes; ++plane) {
        std::vector<unsigned char> bits(row_bytes(width) * height);
        for (std::uint32_t y = 0; y < height; ++y) {
            unsigned shift = next() % period;
            for (std::uint32_t x = 0; x < width; ++x) {
                bool ink = halftone ? run[(x + shift) % period]
                                    : (x + 3 * y + plane) % 29 < 3 ||
                                          ((x / 11 + y / 7 + plane) % 5 == 0) != (next() % 97 == 0);
                if (ink)
                    bits[y * row_bytes(width) + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        image.planes.push_back(std::move(bits));
    }
    return image;
}

constexpr int default_options = JBG_TPDON | JBG_TPBON | JBG_DPON;

struct encoding {
    int layers = 0; // D
    int order = JBG_ILEAVE | JBG_SMID;
    int options = default_options;
    unsigned long stripe_rows = 8;      // L0
    int max_x_offset = 0;               // MX: the encoder may move the AT pixel this far
    std::string comment;                // a COMMENT segment when not empty
    unsigned long announced_height = 0; // with VLENGTH: YD in the header, NEWLEN at the end
};

encoding coded(int layers, int order, unsigned long stripe_rows, int options = default_options)
{
    encoding how;
    how.layers = layers;
    how.order = order;
    how.stripe_rows = stripe_rows;
    how.options = options;
    return how;
}

encoding with_at_moves(encoding how)
{
    how.max_x_offset = 127;
    return how;
}

void append_bytes(unsigned char* start, std::size_t length, void* bie)
{
    static_cast<std::string*>(bie)->append(reinterpret_cast<const char*>(start), length);
}

std::string encode_image(const planes_image& image, const encoding& how)
{
    // With one row per stripe the encoder reads rows above the image
    // (valgrind sees reads before the buffer, and the output changes from
    // run to run): blank rows around each plane make them read as white.
    std::size_t margin = 4 * row_bytes(image.width) + 64;
    std::vector<std::vector<unsigned char>> padded;
    std::vector<unsigned char*> planes;
    for (const auto& plane : image.planes) {
        std::vector<unsigned char> copy(margin);
        copy.insert(copy.end(), plane.begin(), plane.end());
        copy.resize(copy.size() + margin);
        padded.push_back(std::move(copy));
    }
    for (auto& copy : padded)
        planes.push_back(copy.data() + margin);
    std::string bie;
    std::string comment = how.comment;
    jbg_enc_state state;
    jbg_enc_init(&state, image.width, image.height, static_cast<int>(planes.size()),
                 planes.data(), append_bytes, &bie);
    if (how.layers > 0)
        jbg_enc_layers(&state, how.layers);
    jbg_enc_options(&state, how.order, how.options, how.stripe_rows, how.max_x_offset, 0);
    if (!comment.empty()) {
        state.comment = reinterpret_cast<unsigned char*>(comment.data());
        state.comment_len = comment.size();
    }
    if (how.announced_height != 0)
        state.yd1 = how.announced_height;
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return bie;
}

// Feeds bytes to the decoder from at until they are used up, it fails or
// it takes nothing more; the last result, with at moved past what it took.
int feed(jbg_dec_state& state, std::string& bytes, std::size_t& at)
{
    int result = JBG_EAGAIN;
    while (at < bytes.size()) {
        std::size_t consumed = 0;
        result = jbg_dec_in(&state, reinterpret_cast<unsigned char*>(bytes.data() + at),
                            bytes.size() - at, &consumed);
        at += consumed;
        if ((result != JBG_EOK && result != JBG_EAGAIN) || consumed == 0)
            break;
    }
    return result;
}

// Decodes bytes (one BIE, or one and its continuations) in this process;
// an empty image when the decoder does not finish.
planes_image decode(std::string bytes)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    std::size_t at = 0;
    int result = feed(state, bytes, at);
    planes_image image;
    if (result == JBG_EOK && at == bytes.size()) {
        image.width = static_cast<std::uint32_t>(jbg_dec_getwidth(&state));
        image.height = static_cast<std::uint32_t>(jbg_dec_getheight(&state));
        for (int plane = 0; plane < jbg_dec_getplanes(&state); ++plane) {
            const unsigned char* bits = jbg_dec_getimage(&state, plane);
            image.planes.emplace_back(bits, bits + jbg_dec_getsize(&state));
        }
    }
    jbg_dec_free(&state);
    return image;
}

// What follows the header of a BIE without a private DP table: where each
// stripe data entity ends, and the marker segments on the way.
struct bie_walk {
    std::vector<std::size_t> entity_ends;
    int atmoves = 0;
    int comments = 0;
    int newlens = 0;
};

bie_walk walk(const std::string& bie)
{
    bie_walk found;
    auto byte = [&bie](std::size_t at) { return static_cast<unsigned char>(bie.at(at)); };
    for (std::size_t at = bih_size; at < bie.size();) {
        if (byte(at) != 0xff || byte(at + 1) == 0x00) {
            at += byte(at) == 0xff ? 2 : 1;
            continue;
        }
        switch (byte(at + 1)) {
        case 0x02: // SDNORM
        case 0x03: // SDRST
            at += 2;
            found.entity_ends.push_back(at);
            break;
        case 0x05: // NEWLEN
            ++found.newlens;
            at += 6;
            break;
        case 0x06: // ATMOVE
            ++found.atmoves;
            at += 8;
            break;
        case 0x07: // COMMENT
            ++found.comments;
            at += 6 + bih_field(reinterpret_cast<const unsigned char*>(bie.data()) + at + 2);
            break;
        default:
            throw std::runtime_error("walk: unexpected marker");
        }
    }
    return found;
}

// A one-plane BIE coded with order 0 (its layers one after the other) cut
// after its lowest layer into two: that layer alone, then the others as
// its continuation.
std::pair<std::string, std::string> split_lowest_layer(const std::string& bie)
{
    bih header = read_bih(reinterpret_cast<const unsigned char*>(bie.data()));
    std::size_t cut = walk(bie).entity_ends.at(stripe_count(header) - 1);
    std::string lowest = make_header(0, 0, 1, halved(header.width, header.highest_layer),
                                     halved(header.height, header.highest_layer),
                                     header.stripe_rows, static_cast<int>(header.max_x_offset),
                                     static_cast<int>(header.max_y_offset),
                                     static_cast<int>(header.order),
                                     static_cast<int>(header.options)) +
                         bie.substr(bih_size, cut - bih_size);
    std::string rest = bie.substr(0, bih_size) + bie.substr(cut);
    rest[0] = 1;
    return {lowest, rest};
}

bih header_of(const std::string& bytes, std::size_t at = 0)
{
    return read_bih(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

held_image held_of(const bih& header)
{
    return {header.highest_layer, header.planes, header.width, header.height};
}

// ---- The probe: what the library allocates, step by step

struct probe_step {
    std::size_t fed = 0;   // bytes consumed after the call
    int result = -1;
    std::size_t before = 0; // bytes the library held before the call
    std::size_t peak = 0;   // at most during it
    std::size_t after = 0;
    bool allocates() const { return peak != before || after != before; }
};

struct probe_report {
    std::vector<probe_step> steps; // calls that allocated, freed or did not ask for more
    int result = -1;               // of the last call
    std::size_t held = 0;          // at the end
    bool merged = false;
    probe_step merge;              // jbg_dec_merge_planes
    std::size_t after_free = SIZE_MAX;
    std::string errors; // the probe's standard error

    // The step that consumed byte number fed (from 1).
    const probe_step* at(std::size_t fed) const
    {
        for (const probe_step& step : steps)
            if (step.fed == fed)
                return &step;
        return nullptr;
    }
};

// Feeds bytes to the decoder one at a time, so that each allocation shows
// at the byte that caused it; with a size limit (jbg_dec_maxsize) when
// max_side is not 0.
probe_report run_probe(const std::string& bytes, bool merge = false, unsigned long max_side = 0)
{
    run_options options;
    options.input = bytes;
    options.environment = {std::string("LD_PRELOAD=") + MALLOC_COUNTER_PATH};
    std::vector<std::string> arguments {"decoder_probe", "--chunk", "1"};
    if (merge)
        arguments.push_back("--merge");
    if (max_side != 0)
        arguments.insert(arguments.end(),
                         {"--maxsize", std::to_string(max_side), std::to_string(max_side)});
    run_result run = run_program(DECODER_PROBE_PATH, arguments, options);
    probe_report report;
    report.errors = run.err;
    std::istringstream lines(run.out);
    for (std::string word; lines >> word;) {
        if (word == "in") {
            probe_step step;
            lines >> step.fed >> step.result >> step.before >> step.peak >> step.after;
            report.steps.push_back(step);
        } else if (word == "end") {
            lines >> report.result >> report.held;
        } else if (word == "merge") {
            lines >> report.merge.before >> report.merge.peak >> report.merge.after;
            report.merged = true;
        } else if (word == "free") {
            lines >> report.after_free;
        }
    }
    return report;
}

// The bytes (consumed so far) of the steps that allocated or freed
// anything, besides those at the bytes expected.
std::vector<std::size_t> allocations_besides(const probe_report& report,
                                             std::initializer_list<std::size_t> expected)
{
    std::vector<std::size_t> found;
    for (const probe_step& step : report.steps)
        if (step.allocates() && std::find(expected.begin(), expected.end(), step.fed) == expected.end())
            found.push_back(step.fed);
    return found;
}

const std::vector<std::size_t> no_bytes;

// The model's figure is an upper bound of the measured one, and above it
// by at most allowance.
void expect_bound(std::size_t model, std::size_t measured, std::size_t allowance,
                  const std::string& what)
{
    std::printf("[ model    ] %s: library %zu, model %zu\n", what.c_str(), measured, model);
    EXPECT_GE(model, measured) << what << ": the model says less than the library allocated";
    EXPECT_LE(model, measured + allowance) << what << ": the model is far above the library";
}

constexpr std::size_t exact = 0;

// ---- What the decoder allocates

struct header_case {
    const char* name;
    int lowest, highest, planes;
    std::uint32_t width, height, stripe_rows;
    int order = JBG_ILEAVE | JBG_SMID;
    int options = JBG_TPDON | JBG_TPBON | JBG_DPON;
};

TEST(Allocation, FirstHeaderTakesTheModelsBytesAtItsLastByte)
{
    std::vector<header_case> cases = {
        {"1 x 1", 0, 0, 1, 1, 1, 1},
        {"8 x 1, one byte a row", 0, 0, 1, 8, 1, 1},
        {"9 x 1, two bytes a row", 0, 0, 1, 9, 1, 1},
        {"odd sides, two planes", 0, 0, 2, 101, 99, 7},
        {"fax page", 0, 0, 1, 1728, 2376, 128},
        {"some MB", 0, 0, 1, 4096, 4096, 128},
        {"two planes, 5 doublings", 0, 5, 2, 2480, 3508, 4},
        {"8 planes, 3 doublings", 0, 3, 8, 640, 480, 2},
        {"255 planes", 0, 0, 255, 3, 3, 1},
        {"255 planes, 6 doublings", 0, 6, 255, 100, 64, 1},
        {"31 doublings of one pixel", 0, 31, 1, 1, 1, 1},
        {"255 planes, 31 doublings", 0, 31, 255, 1, 1, 1},
        {"20 doublings, 2 planes", 0, 20, 2, 5, 7, 3},
        {"order 0, no options", 0, 2, 1, 300, 200, 5, 0, 0},
        {"SEQ, one layer", 0, 0, 3, 300, 200, 5, JBG_SEQ, JBG_VLENGTH},
        {"DPLAST: no table follows", 0, 1, 1, 30, 20, 5, 0, JBG_DPON | JBG_DPPRIV | JBG_DPLAST},
    };
    for (int layers = 0; layers <= 6; ++layers)
        cases.push_back({"33 x 17 with D doublings", 0, layers, 1, 33, 17, 1});
    for (const header_case& c : cases) {
        std::string header = make_header(c.lowest, c.highest, c.planes, c.width, c.height,
                                         c.stripe_rows, 0, 0, c.order, c.options);
        std::string what = std::string(c.name) + ", D = " + std::to_string(c.highest);
        bih fields = header_of(header);
        ASSERT_TRUE(decoder_might_take(fields)) << what;
        probe_report report = run_probe(header);
        ASSERT_EQ(report.steps.size(), 1u) << what << "\n" << report.errors;
        const probe_step& step = report.steps[0];
        EXPECT_EQ(step.fed, bih_size) << what;
        EXPECT_EQ(step.result, JBG_EAGAIN) << what;
        EXPECT_EQ(step.before, 0u) << what;
        EXPECT_EQ(step.peak, step.after) << what;
        expect_bound(decoder_bytes(fields), step.peak, exact, what);
        EXPECT_EQ(report.after_free, 0u) << what;
        // A size limit makes the decoder stop early, not allocate less.
        probe_report limited = run_probe(header, false, 1);
        ASSERT_EQ(limited.steps.size(), 1u) << what;
        EXPECT_EQ(limited.steps[0].peak, step.peak) << what << ", limited to 1 x 1";
    }
}

TEST(Allocation, ContinuationReallocatesBesideTheHeldImage)
{
    struct continuation_case {
        const char* name;
        std::uint32_t width, height; // of the first image
        encoding first;
        int highest;                 // D' of the continuation (DL' = D + 1)
        std::uint32_t new_width, new_height;
        int order = JBG_ILEAVE | JBG_SMID;
        int options = JBG_TPDON | JBG_TPBON | JBG_DPON;
        std::uint32_t stripe_rows = 8;
        unsigned planes = 1;
    };
    encoding plain;
    encoding seq = coded(0, JBG_SEQ, 40, 0);
    encoding layered = coded(2, 0, 8);
    const std::vector<continuation_case> cases = {
        {"both sides doubled", 64, 40, plain, 1, 128, 80},
        {"width doubled only", 64, 40, plain, 1, 128, 41},
        {"height doubled only, wider", 64, 40, plain, 1, 1000, 80},
        {"two layers, both sides", 64, 40, plain, 2, 256, 160, 0},
        {"three layers, height only", 33, 17, plain, 3, 100, 136, JBG_ILEAVE},
        {"held image of three layers", 200, 100, layered, 4, 800, 400},
        {"SEQ page, then a taller SEQ layer", 640, 300, seq, 1, 1280, 3000, JBG_SEQ, 0, 40},
        {"HITOLO, one layer", 64, 40, plain, 1, 128, 80, JBG_HITOLO},
        {"smaller than the held image", 64, 40, plain, 1, 128, 2},
        {"three planes, two layers", 64, 40, plain, 2, 256, 160, 0, default_options, 8, 3},
    };
    for (const continuation_case& c : cases) {
        std::string first = encode_image(make_image(c.width, c.height, c.planes), c.first);
        bih held_header = header_of(first);
        std::string header = make_header(static_cast<int>(held_header.highest_layer) + 1, c.highest,
                                         static_cast<int>(c.planes),
                                         c.new_width, c.new_height, c.stripe_rows, 0, 0, c.order,
                                         c.options);
        bih fields = header_of(header);
        held_image held = held_of(held_header);
        ASSERT_TRUE(decoder_might_continue(held, fields)) << c.name;
        probe_report report = run_probe(first + header);
        const probe_step* step = report.at(first.size() + bih_size);
        ASSERT_NE(step, nullptr) << c.name << "\n" << report.errors;
        EXPECT_EQ(step->result, JBG_EAGAIN) << c.name;
        EXPECT_EQ(step->before, decoder_bytes(held_header)) << c.name;
        // The new blocks may all exist beside the held ones; the held
        // ones are what the bound may be above by.
        expect_bound(continuation_bytes(held, fields), step->peak - step->before, step->before,
                     c.name);
        expect_bound(decoder_bytes(fields), step->after, exact,
                     std::string(c.name) + ", held afterwards");
        EXPECT_EQ(report.after_free, 0u) << c.name;
    }
}

TEST(Allocation, SeqContinuationThatAbortedIsCounted)
{
    // After a 640 x 300 page coded with SEQ the decoder took this header
    // and asked realloc for 464 GB.
    std::string first = encode_image(make_image(640, 300, 1), coded(0, JBG_SEQ, 8));
    bih header = header_of(make_header(1, 1, 1, 1280, 2905090015u, 40, 0, 0, JBG_SEQ, 0));
    held_image held = held_of(header_of(first));
    EXPECT_TRUE(decoder_might_continue(held, header));
    EXPECT_GE(continuation_bytes(held, header), std::size_t {160} * 2905090015u);
}

TEST(Allocation, DecodingAllocatesNothingAfterTheHeader)
{
    struct decoding_case {
        const char* name;
        std::uint32_t width, height;
        unsigned planes;
        encoding how;
        bool halftone = false;
    };
    encoding comment;
    comment.comment = std::string(5000, 'c');
    encoding newlen = coded(0, 3, 8, JBG_VLENGTH | JBG_TPBON);
    newlen.announced_height = 80;
    const std::vector<decoding_case> cases = {
        {"one row per stripe, tall", 64, 3000, 1, coded(0, 3, 1)},
        {"planes and layers", 120, 90, 3, coded(3, 3, 2)},
        {"8 planes, SEQ", 50, 40, 8, coded(0, JBG_SEQ, 8)},
        {"17 planes, layers, ILEAVE", 40, 30, 17, coded(2, JBG_ILEAVE, 8)},
        {"ATMOVE", 640, 64, 1, with_at_moves({}), true},
        {"ATMOVE in every layer", 640, 256, 2, with_at_moves(coded(2, 3, 8)), true},
        {"COMMENT", 100, 50, 1, comment},
        {"NEWLEN", 100, 50, 1, newlen},
    };
    for (const decoding_case& c : cases) {
        planes_image image = make_image(c.width, c.height, c.planes, c.halftone);
        std::string bie = encode_image(image, c.how);
        bih header = header_of(bie);
        bie_walk segments = walk(bie);
        EXPECT_EQ(segments.atmoves > 0, c.how.max_x_offset > 0) << c.name;
        EXPECT_EQ(segments.comments, c.how.comment.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(segments.newlens, c.how.announced_height != 0 ? 1 : 0) << c.name;
        EXPECT_EQ(decode(bie), image) << c.name;

        probe_report report = run_probe(bie, true);
        ASSERT_EQ(report.result, JBG_EOK) << c.name << "\n" << report.errors;
        EXPECT_EQ(allocations_besides(report, {bih_size}), no_bytes) << c.name;
        ASSERT_NE(report.at(bih_size), nullptr) << c.name;
        expect_bound(decoder_bytes(header), report.at(bih_size)->peak, exact, c.name);
        EXPECT_EQ(report.held, report.at(bih_size)->after) << c.name;
        ASSERT_TRUE(report.merged) << c.name;
        EXPECT_EQ(merge_bytes(held_of(header)), report.merge.peak - report.merge.before) << c.name;
        EXPECT_EQ(report.merge.after, report.merge.before) << c.name;
        EXPECT_EQ(report.after_free, 0u) << c.name;
    }
}

TEST(Allocation, ContinuationDecodesWithoutFurtherAllocation)
{
    for (int layers : {1, 2, 3}) {
        // The decoder continues an image only where a side of the new
        // layer is the held one doubled: one side a multiple of 2^layers.
        for (auto [width, height] : {std::pair {640u, 304u}, std::pair {333u, 104u}}) {
            std::string what = std::to_string(width) + " x " + std::to_string(height) +
                               ", layers 1 to " + std::to_string(layers);
            planes_image image = make_image(width, height, 1);
            std::string bie = encode_image(image, coded(layers, 0, 4));
            auto [lowest, rest] = split_lowest_layer(bie);
            EXPECT_EQ(decode(lowest + rest), image) << what;
            probe_report report = run_probe(lowest + rest, true);
            ASSERT_EQ(report.result, JBG_EOK) << what << "\n" << report.errors;
            std::size_t continuation_end = lowest.size() + bih_size;
            EXPECT_EQ(allocations_besides(report, {bih_size, continuation_end}), no_bytes) << what;
            const probe_step* step = report.at(continuation_end);
            ASSERT_NE(step, nullptr) << what;
            bih first = header_of(lowest);
            bih next = header_of(rest);
            EXPECT_TRUE(decoder_might_continue(held_of(first), next)) << what;
            EXPECT_EQ(step->before, decoder_bytes(first)) << what;
            expect_bound(continuation_bytes(held_of(first), next), step->peak - step->before,
                         step->before, what);
            EXPECT_EQ(report.held, decoder_bytes(next)) << what;
            EXPECT_EQ(report.merge.peak, report.merge.before) << what;
        }
    }
}

TEST(Allocation, PrivateDpTableOncePerImage)
{
    constexpr int private_table = JBG_TPDON | JBG_TPBON | JBG_DPON | JBG_DPPRIV;
    for (unsigned planes : {1u, 3u}) {
        std::string what = std::to_string(planes) + " planes";
        planes_image image = make_image(200, 100, planes);
        std::string bie = encode_image(image, coded(2, 3, 8, private_table));
        bih header = header_of(bie);
        ASSERT_TRUE(has_private_dp_table(header));
        EXPECT_EQ(decode(bie), image) << what;
        probe_report report = run_probe(bie);
        ASSERT_EQ(report.result, JBG_EOK) << what << "\n" << report.errors;
        std::size_t table_end = bih_size + private_dp_table_size;
        EXPECT_EQ(allocations_besides(report, {bih_size, table_end}), no_bytes) << what;
        // The table's bytes are held from the header on, its working form
        // from the table's last byte.
        ASSERT_NE(report.at(table_end), nullptr) << what;
        expect_bound(decoder_bytes(header) + dp_table_bytes(), report.at(table_end)->peak, exact,
                     what);
        EXPECT_LE(report.at(bih_size)->peak, decoder_bytes(header) + dp_table_bytes()) << what;
        EXPECT_LT(report.held, decoder_bytes(header) + dp_table_bytes()) << what;
    }

    // Continuations with a table of their own, after an image with one and
    // after one without: charged beside the held image and its table.
    for (int held_options : {private_table, JBG_TPDON | JBG_TPBON | JBG_DPON}) {
        std::string first = encode_image(make_image(200, 100, 1), coded(0, 3, 8, held_options));
        bih held_header = header_of(first);
        std::string header = make_header(1, 1, 1, 400, 200, 8, 0, 0, 3, private_table);
        std::string table(private_dp_table_size, '\0');
        probe_report report = run_probe(first + header + table);
        std::size_t held_bytes = decoder_bytes(held_header) +
                                 (has_private_dp_table(held_header) ? dp_table_bytes() : 0);
        std::size_t most = 0;
        for (const probe_step& step : report.steps) {
            if (step.fed > first.size())
                most = std::max(most, step.peak);
        }
        EXPECT_EQ(report.result, JBG_EAGAIN) << report.errors;
        EXPECT_LE(most, held_bytes + continuation_bytes(held_of(held_header), header_of(header)) +
                            dp_table_bytes())
            << "held options " << held_options;
    }
}

TEST(Allocation, RefusedHeadersAllocateNothing)
{
    auto base = [](int lowest = 0) {
        return make_header(lowest, 2, 1, 100, 100, 4, 0, 0, JBG_ILEAVE | JBG_SMID, 0x1c);
    };
    auto with = [&base](std::size_t at, unsigned char value, int lowest = 0) {
        std::string header = base(lowest);
        header[at] = static_cast<char>(value);
        return header;
    };
    auto with_field = [&base](std::size_t at, std::uint32_t value, int lowest = 0) {
        std::string header = base(lowest);
        for (int i = 0; i < 4; ++i)
            header[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
        return header;
    };
    const std::vector<std::pair<const char*, std::string>> first_headers = {
        {"DL = 1", with(0, 1)},
        {"DL > D", make_header(3, 2, 1, 100, 100, 4, 0, 0, 3, 0x1c)},
        {"D = 32", with(1, 32)},
        {"D = 255, huge", make_header(0, 255, 1, 0xffffffffu, 0xfffffffeu, 1, 0, 0, 3, 0x1c)},
        {"P = 0", with(2, 0)},
        {"reserved byte", with(3, 1)},
        {"XD = 0", with_field(4, 0)},
        {"YD = 0", with_field(8, 0)},
        {"YD = 0xffffffff", with_field(8, 0xffffffffu)},
        {"YD = 0xffffffff, huge", make_header(0, 0, 255, 0xffffffffu, 0xffffffffu, 1, 0, 0, 3, 0)},
        {"L0 = 0", with_field(12, 0)},
        {"L0 << D above 2^32 - 1", with_field(12, 0x40000000u)},
        {"MX = 128", with(16, 128)},
        {"order bit 0x10", with(18, 0x13)},
        {"SMID alone", with(18, JBG_SMID)},
        {"SMID with SEQ and ILEAVE", with(18, 0x07)},
        {"SEQ on layers", with(18, JBG_SEQ)},
        {"HITOLO on layers, huge", make_header(0, 1, 255, 0xffffffffu, 0xfffffffeu, 1, 0, 0, 8, 0)},
        {"option bit 0x80", with(19, 0x9c)},
    };
    for (const auto& [name, header] : first_headers) {
        EXPECT_FALSE(decoder_might_take(header_of(header))) << name;
        probe_report report = run_probe(header);
        ASSERT_EQ(report.steps.size(), 1u) << name << "\n" << report.errors;
        EXPECT_NE(report.steps[0].result, JBG_EAGAIN) << name;
        EXPECT_EQ(report.steps[0].peak, 0u) << name;
    }

    std::string first = encode_image(make_image(64, 40, 2), {});
    const std::vector<std::pair<const char*, std::string>> continuations = {
        {"DL' = D", make_header(0, 1, 2, 128, 80, 8, 0, 0, 3, 0x1c)},
        {"DL' = D + 2", make_header(2, 2, 2, 256, 160, 8, 0, 0, 3, 0x1c)},
        {"P' = P - 1", make_header(1, 1, 1, 128, 80, 8, 0, 0, 3, 0x1c)},
        {"P' = P + 1", make_header(1, 1, 3, 128, 80, 8, 0, 0, 3, 0x1c)},
        {"P' = 255, huge", make_header(1, 20, 255, 64u << 20, 40u << 20, 8, 0, 0, 3, 0x1c)},
        {"DL' = 0, huge", make_header(0, 20, 2, 64u << 20, 40u << 20, 8, 0, 0, 3, 0x1c)},
        {"SEQ on two layers, huge", make_header(1, 2, 2, 0xffffffffu, 160, 8, 0, 0, 4, 0x1c)},
        {"YD' = 0xffffffff", make_header(1, 1, 2, 128, 0xffffffffu, 8, 0, 0, 3, 0x1c)},
    };
    held_image held = held_of(header_of(first));
    for (const auto& [name, header] : continuations) {
        EXPECT_FALSE(decoder_might_continue(held, header_of(header))) << name;
        probe_report report = run_probe(first + header);
        const probe_step* step = report.at(first.size() + bih_size);
        ASSERT_NE(step, nullptr) << name << "\n" << report.errors;
        EXPECT_NE(step->result, JBG_EAGAIN) << name;
        EXPECT_FALSE(step->allocates()) << name;
    }
}

// ---- Which headers the decoder takes

// Hands header to a fresh decoder, after first (finished images) unless
// first is empty; whether it took the header and wants more.
bool decoder_takes(const std::string& first, const std::string& header)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    std::string bytes = first + header;
    std::size_t at = 0;
    int result = feed(state, bytes, at);
    jbg_dec_free(&state);
    if (!first.empty() && at < first.size())
        throw std::runtime_error("the first image did not decode");
    return result == JBG_EAGAIN && at == bytes.size();
}

// Headers tried in this process must not make the decoder allocate much.
// Larger ones predicted refused go to the probe, under an address limit
// that a decoder taking them would meet; larger ones predicted "might"
// are not tried.
constexpr std::size_t tried_bytes_limit = std::size_t {64} << 20;
constexpr unsigned long probe_address_limit = 1ul << 30;

struct verdicts {
    int taken = 0;
    int refused = 0;
    int refused_as_might = 0; // the price of over-approximating
    int probed = 0;           // too large to try here, predicted refused
    int untried = 0;          // too large to try, predicted "might"
};

std::string describe(const std::string& header)
{
    return testing::PrintToString(std::vector<unsigned char>(header.begin(), header.end()));
}

void record(verdicts& tally, const std::string& first, const std::string& header, bool predicted,
            bool taken)
{
    EXPECT_TRUE(predicted || !taken)
        << "header " << describe(header) << (first.empty() ? " as the first" : " after an image")
        << " is taken but predicted refused";
    if (taken)
        ++tally.taken;
    else
        ++tally.refused;
    if (predicted && !taken)
        ++tally.refused_as_might;
}

// A first header (first empty) or one after the finished image first:
// every header the decoder takes must have been predicted. Large headers
// predicted refused are left in to_probe.
void judge(verdicts& tally, const std::string& first, const std::string& header,
           std::vector<std::string>& to_probe)
{
    bih fields = header_of(header);
    bool predicted;
    std::size_t bytes;
    if (first.empty()) {
        predicted = decoder_might_take(fields);
        bytes = decoder_bytes(fields);
    } else {
        held_image held = held_of(header_of(first));
        predicted = decoder_might_continue(held, fields);
        bytes = continuation_bytes(held, fields);
    }
    if (bytes <= tried_bytes_limit && fields.height != 0xffffffffu)
        record(tally, first, header, predicted, decoder_takes(first, header));
    else if (!predicted)
        to_probe.push_back(header);
    else
        ++tally.untried;
}

// Tries the headers predicted refused in the probe, each after first. A
// header it allocates for (or dies on) is taken.
void probe_headers(verdicts& tally, const std::string& first, std::vector<std::string> headers)
{
    tally.probed += static_cast<int>(headers.size());
    while (!headers.empty()) {
        run_options options;
        options.input = first;
        for (const std::string& header : headers)
            options.input += header;
        options.environment = {std::string("LD_PRELOAD=") + MALLOC_COUNTER_PATH};
        run_result run = run_program(DECODER_PROBE_PATH,
                                     {"decoder_probe", "--headers", std::to_string(first.size()),
                                      "--limit", std::to_string(probe_address_limit)},
                                     options);
        std::istringstream lines(run.out);
        std::size_t answered = 0;
        for (std::string word; lines >> word && word == "header";) {
            std::size_t index = 0, allocated = 0;
            int result = 0;
            lines >> index >> result >> allocated;
            record(tally, first, headers.at(index), false, result == JBG_EAGAIN || allocated > 0);
            answered = index + 1;
        }
        if (answered == headers.size())
            return;
        // The decoder took the next one and died allocating for it.
        ASSERT_NE(run.signal, 0) << "the probe failed: " << run.err;
        record(tally, first, headers[answered], false, true);
        headers.erase(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(answered) + 1);
    }
}

void report(const char* what, const verdicts& tally)
{
    std::printf("[ model    ] %s: %d taken, %d refused (%d of them in the probe), of those %d "
                "predicted \"might\"; %d not tried\n",
                what, tally.taken, tally.refused, tally.probed, tally.refused_as_might, tally.untried);
}

// Every field alone on a header the decoder takes.
void judge_fields(verdicts& tally, const std::string& first, int lowest, int highest,
                  unsigned planes, std::uint32_t width, std::uint32_t height,
                  std::vector<std::string>& to_probe)
{
    auto next = [&](std::uint32_t l0, int mx, int my, int order, int options) {
        return make_header(lowest, highest, static_cast<int>(planes), width, height, l0, mx, my,
                           order, options);
    };
    for (std::uint32_t l0 : {0u, 1u, 3u, 1000u, 0x3fffffffu, 0x40000000u, 0x7fffffffu,
                             0x80000000u, 0xffffffffu})
        judge(tally, first, next(l0, 0, 0, 3, 0x1c), to_probe);
    for (int mx : {0, 127, 128, 255})
        judge(tally, first, next(1, mx, 0, 3, 0x1c), to_probe);
    for (int my : {0, 1, 255})
        judge(tally, first, next(1, 0, my, 3, 0x1c), to_probe);
    for (int order = 0; order < 256; ++order)
        judge(tally, first, next(1, 0, 0, order, 0x1c), to_probe);
    for (int options = 0; options < 256; ++options)
        judge(tally, first, next(1, 0, 0, 3, options), to_probe);
    std::string reserved = next(1, 0, 0, 3, 0x1c);
    reserved[3] = 5;
    judge(tally, first, reserved, to_probe);
    judge(tally, first,
          make_header(lowest, highest, static_cast<int>(planes), width, 0xffffffffu, 1, 0, 0, 3, 0x1c),
          to_probe);
}

// Orders the decoder does not reject whatever the image.
std::vector<int> valid_orders()
{
    std::vector<int> orders;
    for (int order = 0; order < 16; ++order)
        if (!decoder_rejects_order(static_cast<unsigned>(order)))
            orders.push_back(order);
    return orders;
}

TEST(Headers, FirstHeaderTakenOnlyWherePredicted)
{
    verdicts tally;
    std::vector<std::string> to_probe;
    for (int lowest : {0, 1})
        for (int highest : {0, 1, 2, 31, 32})
            for (int planes : {0, 1, 2})
                for (std::uint32_t w : {0u, 1u, 9u})
                    for (std::uint32_t h : {0u, 1u, 9u})
                        judge(tally, "", make_header(lowest, highest, planes, w, h, 1, 0, 0, 3, 0x1c),
                              to_probe);
    for (int highest : {0, 1, 2})
        judge_fields(tally, "", 0, highest, 1, 9, 9, to_probe);
    probe_headers(tally, "", to_probe);
    report("first headers, grid", tally);
}

// One finished image of a small picture for each valid order (one layer),
// and for orders without HITOLO and SEQ with two and three layers of two
// planes.
std::vector<std::string> first_images(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::string> images;
    for (int order : valid_orders())
        images.push_back(encode_image(make_image(width, height, 1), coded(0, order, 2)));
    for (int order : {0, JBG_ILEAVE, JBG_ILEAVE | JBG_SMID})
        for (int layers : {1, 2})
            images.push_back(encode_image(make_image(width, height, 2), coded(layers, order, 2)));
    return images;
}

TEST(Headers, ContinuationTakenOnlyWherePredicted)
{
    verdicts tally;
    for (auto [width, height] : {std::pair {1u, 1u}, std::pair {5u, 7u}, std::pair {64u, 40u}}) {
        for (const std::string& image : first_images(width, height)) {
            std::vector<std::string> to_probe;
            bih held = header_of(image);
            int d = static_cast<int>(held.highest_layer);
            // Layers, planes and sizes around the held image doubled, with
            // SEQ, which the old model refused; other lowest layers than
            // the next only with both sides doubled.
            for (int lowest : {d, d + 1, d + 2})
                for (int highest : {lowest, lowest + 1, lowest + 2, 32})
                    for (unsigned planes : {held.planes, held.planes + 1}) {
                        unsigned k = std::min(highest > d ? static_cast<unsigned>(highest - d) : 0u, 3u);
                        bool next = lowest == d + 1;
                        if (!next && planes != held.planes)
                            continue;
                        std::vector<std::uint32_t> widths {width << k};
                        std::vector<std::uint32_t> heights {height << k};
                        if (next) {
                            widths.insert(widths.end(), {0u, width, (width << k) + 1, 3 * width});
                            heights.insert(heights.end(), {0u, height, (height << k) - 1, 1000u});
                        }
                        for (std::uint32_t w : widths)
                            for (std::uint32_t h : heights)
                                for (int order : {JBG_ILEAVE | JBG_SMID, JBG_SEQ})
                                    judge(tally, image,
                                          make_header(lowest, highest, static_cast<int>(planes), w, h,
                                                      2, 0, 0, order, 0x1c),
                                          to_probe);
                    }
            // Every order and option byte after every first order.
            if (width == 5)
                judge_fields(tally, image, d + 1, d + 1, held.planes, width << 1, height << 1,
                             to_probe);
            probe_headers(tally, image, to_probe);
        }
    }
    report("continuations, grid", tally);
}

TEST(Headers, RandomHeadersTakenOnlyWherePredicted)
{
    std::mt19937 random(2024);
    auto pick = [&random](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // A header near one the decoder takes: each field mostly sensible,
    // sometimes anything.
    auto near = [&](int lowest, unsigned planes, std::uint32_t width, std::uint32_t height,
                    std::uint32_t l0) {
        unsigned doublings = pick(0, 9) < 8 ? pick(0, 3) : pick(0, 40);
        int highest = pick(0, 9) < 8 ? lowest + static_cast<int>(doublings) : static_cast<int>(pick(0, 40));
        if (pick(0, 9) < 3)
            lowest = static_cast<int>(pick(0, 4));
        if (pick(0, 9) < 2)
            planes = pick(0, 5);
        unsigned k = highest > lowest ? std::min(static_cast<unsigned>(highest - lowest + 1), 4u) : 1;
        auto side = [&](std::uint32_t held) -> std::uint32_t {
            switch (pick(0, 5)) {
            case 0:
            case 1:
                return held << k;
            case 2:
                return (held << k) + pick(0, 2) - 1;
            case 3:
                return held;
            case 4:
                return pick(0, 1000);
            default:
                return pick(0, 0xffffffffu);
            }
        };
        std::string header = make_header(
            lowest, highest, static_cast<int>(planes), side(width), side(height),
            pick(0, 9) < 6 ? l0 : pick(0, 3) == 0 ? pick(0, 0xffffffffu) : 1u << pick(0, 31),
            pick(0, 9) < 8 ? 0 : static_cast<int>(pick(0, 255)),
            pick(0, 9) < 9 ? 0 : static_cast<int>(pick(0, 255)),
            static_cast<int>(pick(0, 255) < 200 ? pick(0, 15) : pick(0, 255)),
            static_cast<int>(pick(0, 255) < 200 ? pick(0, 127) : pick(0, 255)));
        if (pick(0, 30) == 0)
            header[3] = static_cast<char>(pick(1, 255));
        return header;
    };

    verdicts first_tally;
    std::vector<std::string> to_probe;
    for (int trial = 0; trial < 3000; ++trial)
        judge(first_tally, "", near(0, 1, pick(1, 300), pick(1, 300), pick(1, 8)), to_probe);
    probe_headers(first_tally, "", to_probe);
    report("first headers, random", first_tally);

    verdicts continuation_tally;
    const std::vector<int> orders = valid_orders();
    for (int image = 0; image < 30; ++image) {
        std::uint32_t width = pick(1, 150), height = pick(1, 150);
        unsigned planes = pick(0, 3) == 0 ? pick(2, 3) : 1;
        int layers = static_cast<int>(pick(0, 2));
        // The encoder codes layers of one row per stripe wrongly.
        std::uint32_t l0 = pick(layers > 0 ? 2 : 1, 8);
        int order;
        do
            order = orders[pick(0, static_cast<std::uint32_t>(orders.size() - 1))];
        while (layers > 0 && (order & (JBG_HITOLO | JBG_SEQ)) != 0);
        int options = static_cast<int>(pick(0, 0x7f) & ~(JBG_DPPRIV | JBG_DPLAST));
        std::string first = encode_image(make_image(width, height, planes),
                                         coded(layers, order, l0, options));
        to_probe.clear();
        for (int trial = 0; trial < 200; ++trial)
            judge(continuation_tally, first, near(layers + 1, planes, width, height, l0), to_probe);
        probe_headers(continuation_tally, first, to_probe);
    }
    report("continuations, random", continuation_tally);
}

}
