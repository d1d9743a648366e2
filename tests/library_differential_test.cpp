// The decoder library (libunjbig) against JBIG-KIT in the same process:
// on images of every kind, whole, cut and broken, fed in chunks of several
// sizes, the library gives the reference's pixels in every form and under
// every size limit, or both refuse. The reference is JBIG-KIT's full
// decoder, given what follows a complete image too (the library refuses
// bytes after an image, as the tool does), and for a stream of unknown
// length its line decoder; on a single-layer plane, the line decoder also
// bounds the rows the library may hand out of a cut stream.
#include "conversion/header/bih.h"
#include "decoder_support.h"
#include "fixtures.h"
#include "libunjbig/tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An image as a decoder gave it, or nothing.
struct image {
    bool complete = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bytes rows;
    bool operator==(const image&) const = default;
};

std::ostream& operator<<(std::ostream& os, const image& i)
{
    if (!i.complete)
        return os << "refused";
    return os << i.width << " x " << i.height << ", " << i.rows.size() << " row bytes";
}

// The form of the rows, and the limits on the size (0: none).
struct asked {
    int form = UNJBIG_FORM_AUTO;
    unsigned plane = 0;
    bool gray_code = true;
    std::uint32_t max_width = 0;
    std::uint32_t max_height = 0;
};

std::ostream& operator<<(std::ostream& os, const asked& a)
{
    return os << "form " << a.form << " plane " << a.plane << (a.gray_code ? "" : " binary")
              << " within " << a.max_width << " x " << a.max_height;
}

int form_of(const asked& a, unsigned planes)
{
    if (a.form != UNJBIG_FORM_AUTO)
        return a.form;
    return planes == 1 ? UNJBIG_FORM_PLANE : planes <= 8 ? UNJBIG_FORM_GRAY8 : UNJBIG_FORM_GRAY16;
}

bool unknown_length(const bytes& bie)
{
    return bie.size() >= bih_size && read_bih(bie.data()).height == 0xFFFFFFFFu;
}

// A gray form's samples from the bytes JBIG-KIT's merge gives: one a
// pixel up to 8 planes, else two, most significant first.
bytes samples_in_form(const bytes& merged, unsigned planes, int form)
{
    const std::size_t width = planes <= 8 ? 1 : 2;
    bytes out;
    for (std::size_t i = 0; i + width <= merged.size(); i += width) {
        std::uint16_t sample = width == 1 ? merged[i] : static_cast<std::uint16_t>(merged[i] << 8 | merged[i + 1]);
        if (form == UNJBIG_FORM_GRAY8) {
            out.push_back(static_cast<unsigned char>(sample));
        } else {
            unsigned char native[2];
            std::memcpy(native, &sample, 2);
            out.insert(out.end(), native, native + 2);
        }
    }
    return out;
}

// The full decoder's image in the form asked for.
image full_reference(const bytes& input, const asked& a)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, a.max_width, a.max_height);
    auto* data = const_cast<unsigned char*>(input.data());
    std::size_t used = 0;
    int result = jbg_dec_in(&state, data, input.size(), &used) & 0xf0;
    // What follows a complete image is a next BIE to the reference.
    while (result == JBG_EOK && used < input.size()) {
        std::size_t more = 0;
        result = jbg_dec_in(&state, data + used, input.size() - used, &more) & 0xf0;
        used += more;
        if (more == 0)
            result = JBG_EINVAL;
    }
    image i;
    if (complete(result)) {
        const unsigned planes = static_cast<unsigned>(jbg_dec_getplanes(&state));
        const int form = form_of(a, planes);
        i.complete = a.form != UNJBIG_FORM_PLANE ? planes <= (form == UNJBIG_FORM_GRAY8 ? 8u : 16u)
                                                  : a.plane < planes;
        if (i.complete) {
            i.width = static_cast<std::uint32_t>(jbg_dec_getwidth(&state));
            i.height = static_cast<std::uint32_t>(jbg_dec_getheight(&state));
        }
        if (i.complete && form == UNJBIG_FORM_PLANE) {
            const unsigned char* plane = jbg_dec_getimage(&state, static_cast<int>(a.plane));
            i.rows.assign(plane, plane + jbg_dec_getsize(&state));
        } else if (i.complete) {
            bytes merged;
            jbg_dec_merge_planes(&state, a.gray_code ? 1 : 0, append_to, &merged);
            i.rows = samples_in_form(merged, planes, form);
        }
    }
    jbg_dec_free(&state);
    return i;
}

// The line decoder's image of a stream of unknown length: its rows up to
// the height its NEWLEN says, as one plane gives them in the form asked
// for. Stopped at line_decoder_rows, the stream counts as refused.
image line_reference(const bytes& input, const asked& a)
{
    image i;
    if (input.size() < bih_size || a.plane > 0)
        return i;
    decoded line = line_decoder(input);
    const std::size_t stride = row_bytes(line.width);
    i.complete = line.result == JBG_EOK && line.consumed == input.size() &&
                 line.rows.size() >= line.height * stride;
    if (!i.complete)
        return i;
    i.width = line.width;
    i.height = line.height;
    line.rows.resize(line.height * stride);
    const int form = form_of(a, 1);
    if (form == UNJBIG_FORM_PLANE) {
        i.rows = line.rows;
        return i;
    }
    bytes samples;
    for (std::uint32_t y = 0; y < i.height; ++y)
        for (std::uint32_t x = 0; x < i.width; ++x)
            samples.push_back((line.rows[y * stride + x / 8] >> (7 - x % 8)) & 1);
    i.rows = samples_in_form(samples, 1, form);
    return i;
}

image reference(const bytes& input, const asked& a)
{
    return unknown_length(input) ? line_reference(input, a) : full_reference(input, a);
}

// The library's image, fed chunk bytes at a time (0: all at once); a
// stream of unknown length is held to the line decoder's rows.
image library(const bytes& input, const asked& a, std::size_t chunk, std::uint32_t* rows_out = nullptr)
{
    settings s {};
    s.chunk = chunk;
    s.form = a.form;
    s.plane = a.plane;
    s.plain_binary = a.gray_code ? 0 : 1;
    s.max_width = a.max_width;
    s.max_height = a.max_height;
    if (unknown_length(input))
        s.pixel_limit = std::uint64_t {read_bih(input.data()).width} * (line_decoder_rows - 1);
    byte_array in {const_cast<unsigned char*>(input.data()), input.size()};
    outcome o = decode(&in, &s);
    image i;
    i.complete = o.result == UNJBIG_DONE;
    if (i.complete) {
        i.width = o.image.width;
        i.height = o.image.height;
        // Rows past the height a stream of unknown length said at its end
        // are not the image's.
        i.rows.assign(o.rows.data, o.rows.data + std::min(o.rows.size, i.height * o.image.row_bytes));
    }
    if (rows_out != nullptr)
        *rows_out = o.rows_out;
    outcome_free(&o);
    return i;
}

// ---------------------------------------------------------------------------
// The images.

// A picture drawn by the fixtures, or a halftone, encoded by the fixture
// encoder.
constexpr unsigned long halftone = 0;
struct drawn_case {
    const char* name;
    unsigned long width;
    unsigned long height;
    unsigned long maxval; // 1: one plane; halftone: one plane, a halftone
    std::vector<std::string> options;
    bool refused = false; // by the reference
};

void PrintTo(const drawn_case& c, std::ostream* os)
{
    *os << c.name;
}

// A run of 12 pixels repeated along each row, shifted from row to row:
// the encoder moves its AT pixel 12 to the left for it.
bitmap_image halftone_bitmap(unsigned long width, unsigned long height)
{
    static const bool run[12] = {1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0};
    bitmap_image image {width, height, std::vector<unsigned char>(width * height)};
    for (unsigned long y = 0; y < height; ++y)
        for (unsigned long x = 0; x < width; ++x)
            image.pixels[y * width + x] = run[(x + y * y * 7) % 12];
    return image;
}

bytes encoded(const drawn_case& c)
{
    std::string picture = c.maxval == halftone ? to_pbm(halftone_bitmap(c.width, c.height))
                          : c.maxval == 1 ? to_pbm(test_bitmap(c.width, c.height, static_cast<unsigned>(c.height)))
                                          : to_pgm(test_graymap(c.width, c.height, c.maxval));
    std::string bie = encode(picture, c.options);
    return bytes(bie.begin(), bie.end());
}

// The library's own test images (libunjbig/tests/data).
bytes data_image(const std::string& name)
{
    std::ifstream file(std::string(SOURCE_DIR) + "/libunjbig/tests/data/" + name + ".jbg", std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), {});
}

// ---------------------------------------------------------------------------
// The comparisons.

std::vector<asked> forms_of(const bytes& bie)
{
    const bih header = read_bih(bie.data());
    const unsigned planes = header.planes;
    std::vector<asked> all {{}, {UNJBIG_FORM_PLANE, 0}, {UNJBIG_FORM_PLANE, planes - 1},
                            {UNJBIG_FORM_GRAY8, 0, false}, {UNJBIG_FORM_GRAY16, 0, false}};
    // Under limits: the layer below the top, and the lowest.
    if (header.highest_layer > header.lowest_layer) {
        all.push_back({UNJBIG_FORM_AUTO, 0, true, (header.width + 1) / 2, (header.height + 1) / 2});
        all.push_back({UNJBIG_FORM_AUTO, 0, true, header.width, 1});
        all.push_back({UNJBIG_FORM_PLANE, planes - 1, true, 1, 1});
    }
    return all;
}

// Every form and limit, in chunks of every size.
void whole_agrees(const bytes& bie, bool refused)
{
    ASSERT_GE(bie.size(), bih_size);
    for (const asked& a : forms_of(bie)) {
        image want = reference(bie, a);
        if (a.form == UNJBIG_FORM_AUTO) {
            EXPECT_EQ(want.complete, !refused) << a;
        }
        for (std::size_t chunk : {std::size_t {1}, std::size_t {7}, std::size_t {8192}, std::size_t {0}})
            EXPECT_EQ(library(bie, a, chunk), want) << a << ", chunks of " << chunk;
    }
}

// Cut at every byte of the header and at random places after it: both
// refuse, and a single-layer plane's rows come no further than the line
// decoder's.
void cuts_agree(const bytes& bie, random_bits& random)
{
    std::vector<std::size_t> cuts;
    for (std::size_t k = 0; k <= bih_size; ++k)
        cuts.push_back(k);
    for (int k = 0; k < 12; ++k)
        cuts.push_back(bih_size + random.below(static_cast<std::uint32_t>(bie.size() - bih_size)));
    const bih header = read_bih(bie.data());
    const bool line_takes = header.planes == 1 && header.highest_layer == 0 && header.max_y_offset == 0 &&
                            !has_private_dp_table(header);
    for (std::size_t cut : cuts) {
        bytes input(bie.begin(), bie.begin() + static_cast<std::ptrdiff_t>(cut));
        image want = reference(input, {});
        for (std::size_t chunk : {std::size_t {7}, std::size_t {0}}) {
            std::uint32_t rows_out = 0;
            EXPECT_EQ(library(input, {}, chunk, &rows_out), want) << "cut to " << cut << ", chunks of " << chunk;
            if (line_takes && cut >= bih_size) {
                // The line decoder takes such a header with the bits that
                // change nothing for it cleared.
                input[18] = 0;
                input[19] &= JBG_LRLTWO | JBG_VLENGTH | JBG_TPBON;
                EXPECT_LE(rows_out, line_decoder(input).rows.size() / row_bytes(header.width))
                    << "cut to " << cut << ", chunks of " << chunk;
            }
        }
    }
}

// Broken streams: a byte changed, put in or taken out, a marker put in, a cut.
void broken_streams_agree(const bytes& bie, random_bits& random)
{
    for (int n = 0; n < 40; ++n) {
        bytes input = broken(bie, random);
        image want = reference(input, {});
        for (std::size_t chunk : {std::size_t {1}, std::size_t {0}})
            EXPECT_EQ(library(input, {}, chunk), want) << "broken stream " << n << ", chunks of " << chunk;
    }
}

void all_agree(const bytes& bie, unsigned seed, bool refused = false)
{
    random_bits random {seed};
    whole_agrees(bie, refused);
    cuts_agree(bie, random);
    broken_streams_agree(bie, random);
}

class LibraryAgainstReference : public testing::TestWithParam<drawn_case> {};

TEST_P(LibraryAgainstReference, SamePixelsOrBothRefuse)
{
    const drawn_case& c = GetParam();
    bytes bie = encoded(c);
    // An image coded with AT moves allowed has one, or it tests none.
    if (std::find(c.options.begin(), c.options.end(), "-m") != c.options.end()) {
        std::vector<marker_at> markers = markers_of(bie);
        EXPECT_TRUE(std::any_of(markers.begin(), markers.end(), [](const marker_at& m) { return m.code == 0x06; }));
    }
    all_agree(bie, static_cast<unsigned>(c.width * 31 + c.height), c.refused);
}

INSTANTIATE_TEST_SUITE_P(Drawn, LibraryAgainstReference, testing::Values(
    // One layer, one plane: options, stripes, AT moves, orders.
    drawn_case{"NoOptions", 97, 61, 1, {"-O", "0"}},
    drawn_case{"TypicalPrediction", 97, 61, 1, {"-O", "8", "-s", "9"}},
    drawn_case{"TwoLineTemplate", 97, 61, 1, {"-O", "72", "-s", "16"}},
    drawn_case{"StripesOfTwoRows", 61, 40, 1, {"-s", "2"}},
    drawn_case{"OneColumn", 1, 30, 1, {"-s", "4"}},
    drawn_case{"Wide", 1237, 12, 1, {"-s", "5"}},
    drawn_case{"AtMoves", 300, 80, halftone, {"-m", "16", "-s", "32"}},
    drawn_case{"FarAtMoves", 300, 80, 1, {"-m", "127", "-s", "16"}},
    drawn_case{"OrderSeq", 77, 51, 1, {"-o", "4"}},
    drawn_case{"OrderHitolo", 77, 51, 1, {"-o", "8"}},
    // Layers: orders, deterministic prediction (default and private
    // tables), typical prediction of differential layers.
    drawn_case{"TwoLayers", 77, 51, 1, {"-d", "1"}},
    drawn_case{"FourLayersOrderNone", 77, 51, 1, {"-d", "4", "-s", "2", "-o", "0"}},
    drawn_case{"ThreeLayersIleave", 130, 90, 1, {"-d", "2", "-o", "2", "-O", "16"}},
    drawn_case{"ThreeLayersDeterministic", 130, 90, 1, {"-d", "2", "-O", "4"}},
    drawn_case{"PrivateTable", 130, 90, 1, {"-d", "2", "-O", "30"}},
    drawn_case{"LayersAtMoves", 300, 80, halftone, {"-d", "2", "-m", "16", "-s", "4"}},
    drawn_case{"LayersOrderSeq", 77, 51, 1, {"-d", "2", "-o", "4"}, true},
    drawn_case{"LayersOrderHitolo", 77, 51, 1, {"-d", "2", "-o", "8"}, true},
    // Planes.
    drawn_case{"TwoPlanes", 40, 30, 3, {}},
    drawn_case{"ThreePlanesSeq", 40, 30, 7, {"-o", "4"}},
    drawn_case{"EightPlanesLayers", 50, 40, 255, {"-d", "2"}},
    drawn_case{"EightPlanesIleave", 50, 40, 255, {"-d", "1", "-o", "2", "-s", "3"}},
    drawn_case{"EightPlanesBinary", 50, 40, 255, {"-b"}},
    drawn_case{"NinePlanes", 33, 20, 511, {"-s", "5"}},
    drawn_case{"TwelvePlanesLayers", 33, 20, 4095, {"-d", "1", "-O", "28"}},
    drawn_case{"SixteenPlanes", 20, 10, 65535, {}},
    // Streams of the line encoder, as fax machines send them.
    drawn_case{"Fax", 300, 90, 1, {"-T", "-O", "8"}},
    drawn_case{"FaxAtMoves", 600, 60, halftone, {"-T", "-O", "72", "-m", "16", "-s", "8"}},
    drawn_case{"FaxNewlen", 300, 90, 1, {"-T", "-Y", "200", "-s", "8"}},
    drawn_case{"FaxUnknownLength", 300, 90, 1, {"-T", "-Y", "0xffffffff", "-O", "8", "-s", "16"}}
), [](const auto& info) { return std::string(info.param.name); });

class LibraryTestImages : public testing::TestWithParam<const char*> {};

TEST_P(LibraryTestImages, SamePixelsOrBothRefuse)
{
    all_agree(data_image(GetParam()), 7);
}

INSTANTIATE_TEST_SUITE_P(Data, LibraryTestImages,
                         testing::ValuesIn(test_images, test_images + test_image_count),
                         [](const auto& info) { return std::string(info.param); });

}
