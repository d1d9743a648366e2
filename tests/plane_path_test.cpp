// The planes path against the full decoder's run (the test build sending
// every input that way): for images of 2 to 16 planes in every order,
// with layers, stripes, AT moves, comments and private DP tables, valid or
// broken, the same output, messages and exit status; and the path each
// run took: the valid images the planes path itself, the broken ones
// given back to the full decoder.
#include "fixtures.h"
#include "decoder_support.h"
#include "conversion/library/jbig_kit.h"
#include "same_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const auto* as_bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// What the free run's paths log: the planes path converted the image, or
// gave it back, or the image went the full decoder's way from the start.
const std::string taken = "planes\n";
const std::string given_back = "planes gave back\nfull decoder\n";
const std::string full_decoder = "full decoder\n";

bytes bytes_of(const std::string& bie)
{
    return bytes(bie.begin(), bie.end());
}

std::string gray_bie(int planes, const std::vector<std::string>& encoder,
                     unsigned long width = 61, unsigned long height = 47, unsigned seed = 1)
{
    return encode(to_pgm(test_graymap(width, height, (1UL << planes) - 1, seed)), encoder);
}

// A COMMENT segment before each of the given stripes, holding bytes that
// would end a stripe were they not in a comment.
std::string with_comments(const std::string& bie, std::vector<std::size_t> before)
{
    std::string result = bie;
    const std::string body = std::string("\xff\x02\xff\x03\x00", 5);
    const std::string comment = std::string("\xff\x07\x00\x00\x00\x05", 6) + body;
    for (auto i = before.rbegin(); i != before.rend(); ++i)
        result.insert(offset_of(bytes_of(bie), *i, entity_part::before), comment);
    return result;
}

struct identity_case {
    std::string name;
    std::string bie;
};

// Each image through both runs as PGM (Gray code and -b) and as planes
// alone with -p: the planes path takes every image the full decoder
// decodes. A header with SEQ or HITOLO over several layers, which the
// full decoder refuses on its face ("unimplemented"), goes its way from
// the start.
void expect_identity(const identity_case& c)
{
    const int planes = static_cast<unsigned char>(c.bie[2]);
    const int order = static_cast<unsigned char>(c.bie[18]);
    const bool refused_on_its_face = (order & (JBG_HITOLO | JBG_SEQ)) != 0 && c.bie[1] != c.bie[0];
    expect_same_run(c.bie, {}, c.name + ", from a file", source::file);
    std::vector<std::vector<std::string>> runs {{}, {"-b"}};
    for (int p : {0, planes / 2, planes - 1})
        runs.push_back({"-p", std::to_string(p)});
    for (const auto& arguments : runs) {
        std::string what = c.name;
        for (const auto& a : arguments)
            what += " " + a;
        run_options options;
        options.input = c.bie;
        bool decodes = run_hooked(arguments, options, true).status == 0;
        EXPECT_EQ(expect_same_run(c.bie, arguments, what),
                  decodes ? taken : refused_on_its_face ? full_decoder : given_back)
            << what;
    }
}

TEST(plane_path, converts_every_plane_count_as_the_full_decoder)
{
    for (int planes : {2, 3, 8, 12, 16})
        expect_identity({std::to_string(planes) + " planes", gray_bie(planes, {"-s", "8"})});
}

TEST(plane_path, converts_every_order_layers_and_stripes_as_the_full_decoder)
{
    for (int order = 0; order < 16; ++order) {
        bool smid = order & 1, ileave = order & 2, seq = order & 4;
        if (smid && ileave == seq)
            continue;
        for (int layers : {0, 1, 2})
            expect_identity({"order " + std::to_string(order) + ", " +
                                 std::to_string(layers + 1) + " layers",
                             gray_bie(3, {"-o", std::to_string(order), "-d",
                                          std::to_string(layers), "-s", "3"})});
    }
}

TEST(plane_path, converts_at_moves_comments_and_dp_tables_as_the_full_decoder)
{
    // Columns of period 11 with some noise: the encoder moves the AT pixel.
    gray_image columns {300, 96, 15, {}};
    std::uint32_t noise = 2;
    for (unsigned long i = 0; i < columns.width * columns.height; ++i) {
        noise = noise * 1664525u + 1013904223u;
        std::uint32_t value = i % columns.width % 11 < 5 ? 15 : 0;
        columns.samples.push_back((noise >> 24) < 12 ? value ^ (noise >> 8 & 15) : value);
    }
    std::string moved = encode(to_pgm(columns), {"-m", "16", "-s", "16"});
    const std::vector<marker_at> markers = markers_of(bytes_of(moved));
    ASSERT_TRUE(std::any_of(markers.begin(), markers.end(), [](const marker_at& m) {
        return m.code == 0x06;
    })) << "the encoder made no AT moves: the case tests nothing";
    expect_identity({"AT moves", moved});
    std::string striped = gray_bie(3, {"-s", "8"});
    expect_identity({"comments", with_comments(striped, {0, 1, 5})});
    expect_identity({"private DP table", gray_bie(3, {"-O", "6", "-d", "1", "-s", "8"})});
    expect_identity({"DPLAST", gray_bie(3, {"-O", "7", "-s", "8"})});
    expect_identity({"no typical prediction, VLENGTH", gray_bie(2, {"-O", "32", "-s", "8"})});
}

// Broken inputs end exactly as the full decoder ends them; the split run
// gives back those it cannot tell apart from a valid image.
TEST(plane_path, broken_inputs_end_as_the_full_decoder_ends_them)
{
    const std::string bie = gray_bie(3, {"-s", "8", "-d", "1"});
    const std::vector<bytes> entities = entities_of(bytes_of(bie));
    struct broken {
        std::string name;
        std::string input;
        bool given_back;
    };
    std::vector<broken> cases {
        {"cut inside the last stripe", bie.substr(0, bie.size() - 3), true},
        {"cut in half", bie.substr(0, bie.size() / 2), true},
        {"header alone", bie.substr(0, bih_size), true},
        {"a byte after the end", bie + std::string(1, '\0'), true},
        {"the image twice", bie + bie, true},
        {"an ATMOVE after the end", bie + std::string("\xff\x06\0\0\0\0\0\0", 8), true},
    };
    // A byte of each plane's data changed: the decoder may or may not see
    // it, but both runs must decode the same.
    for (unsigned plane = 0; plane < 3; ++plane) {
        for (std::size_t index = 0; index < entities.size(); ++index) {
            if (place_of_entity(read_bih(as_bytes(bie)), index).plane != plane ||
                entities[index].size() < 6)
                continue;
            std::string flipped = bie;
            flipped[offset_of(bytes_of(bie), index, entity_part::before) + entities[index].size() / 2] ^= 0x21;
            cases.push_back({"plane " + std::to_string(plane) + " changed", flipped, false});
            break;
        }
    }
    for (const auto& c : cases) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string> {}, {"-b"}, {"-p", "2"}}) {
            std::string paths = expect_same_run(c.input, arguments, c.name);
            if (c.given_back) {
                EXPECT_EQ(paths, given_back) << c.name;
            }
        }
        expect_same_run(c.input, {}, c.name + ", from a file", source::file);
    }
}

// Under an address-space limit the split takes a file only when the input
// and its threads fit beside what the full decoder's run needs, judged
// before the file is read: at every limit the outcome is that run's.
TEST(plane_path, memory_limits_end_as_the_full_decoder_ends_them)
{
#ifdef UNJBIG_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
#endif
    const std::string bie = gray_bie(8, {}, 700, 700, 5);
    for (unsigned long mib = 3; mib <= 16; ++mib) {
        run_options options;
        options.address_limit = mib << 20;
        expect_same_run(bie, {}, std::to_string(mib) + " MiB", source::file, options);
    }
}

// The same for PNG and TIFF, whose encoders take memory of their own
// beside the planes: the planes path counts it before it decodes, and a
// write that still fails for memory is given back, so that near a data
// limit the free run converts wherever the full decoder's run does (it
// once refused, its verdict final, what the reference converted).
TEST(plane_path, memory_limits_with_png_and_tiff_end_as_the_full_decoder_ends_them)
{
#ifdef UNJBIG_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
#endif
    const std::string bie = gray_bie(8, {}, 700, 700, 5);
    for (const char* format : {"--format=png", "--format=tiff"})
        for (unsigned long kib = 1024; kib <= 6144; kib += 256) {
            run_options options;
            options.data_limit = kib << 10;
            expect_same_run(bie, {format}, std::string(format) + ", data " + std::to_string(kib) + " KiB",
                            source::file, options);
        }
}

}
