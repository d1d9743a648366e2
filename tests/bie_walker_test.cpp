// The walk of a BIE into its stripes and the order table that gives each
// stripe its plane, found by encoding: a plane encoded alone must give,
// byte for byte, the stripes the table assigns to it in the image of all
// planes. And the row merge, against the decoder's own.
#include "fixtures.h"
#include "conversion/header/entity_walker.h"
#include "conversion/writers/writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The pointer looks into the string's own buffer, so it holds only while the string lives and is
// not changed.
const auto* as_bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A whole walk, its entities kept.
struct bie_layout {
    // The verdict of walk_whole. Entities may be filled even when this is false, so check it
    // before relying on them.
    bool usable = false;
    std::vector<walked_entity> entities;
};

bie_layout walk_bie(const unsigned char* bytes, std::size_t size)
{
    bie_layout layout;
    // walk_whole judges the complete input, and a second walk from the start then gathers the
    // entities. The null pointer means that no byte counts per plane are wanted. If walk_start
    // refuses the input, the list stays empty.
    layout.usable = walk_whole(bytes, size, nullptr);
    entity_walk walk;
    if (walk_start(walk, bytes, size))
        for (walked_entity entity; walk_next(walk, entity);)
            layout.entities.push_back(entity);
    return layout;
}

std::size_t at_move_count(const unsigned char* bytes, const walked_entity& entity)
{
    std::size_t count = 0;
    // The cursor starts at the gap before the stripe's data, where its ATMOVE segments stand, and
    // next_at_move carries it on until none is left.
    std::size_t at = entity.gap;
    for (byte_range move; next_at_move(bytes, entity, at, move);)
        ++count;
    return count;
}

// Each string holds a stripe's data with its closing marker but without the segments in the gap
// before it. The layout must come from this same string, since its entities are offsets into it.
std::vector<std::string> stripes_of(const std::string& bie, const bie_layout& layout)
{
    std::vector<std::string> stripes;
    for (const auto& entity : layout.entities)
        stripes.push_back(bie.substr(entity.data.offset, entity.data.length));
    return stripes;
}

// The bits the encoder stores in plane p: the Gray code of the value.
bitmap_image stored_plane(const gray_image& image, int planes, int p)
{
    bitmap_image bits {image.width, image.height,
                       std::vector<unsigned char>(image.samples.size())};
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        // Plane 0 takes the highest bit. With three planes the value 5 (101) becomes 101 ^ 010 =
        // 111 and sets all three planes, while 4 (100) becomes 110 and leaves plane 2 clear.
        std::uint32_t code = image.samples[i] ^ (image.samples[i] >> 1);
        bits.pixels[i] = (code >> (planes - 1 - p)) & 1;
    }
    return bits;
}

struct order_case {
    int order;
    int layers;
};

class order_table : public testing::TestWithParam<order_case> {};

TEST_P(order_table, gives_each_stripe_the_plane_that_coded_it)
{
    const int planes = 3;
    const auto [order, layers] = GetParam();
    gray_image image = test_graymap(37, 45, 7, static_cast<unsigned>(order + 1));
    // The same options serve the whole image and each plane alone, so both are cut into stripes
    // and layers alike and their coded bytes can be compared.
    std::vector<std::string> options {"-o", std::to_string(order), "-d",
                                      std::to_string(layers), "-s", "4"};
    std::string whole = encode(to_pgm(image), options);
    bie_layout layout = walk_bie(as_bytes(whole), whole.size());
    ASSERT_TRUE(layout.usable);
    std::vector<std::string> stripes = stripes_of(whole, layout);

    for (int p = 0; p < planes; ++p) {
        std::string alone = encode(to_pbm(stored_plane(image, planes, p)), options);
        bie_layout alone_layout = walk_bie(as_bytes(alone), alone.size());
        ASSERT_TRUE(alone_layout.usable);
        std::vector<std::string> assigned;
        // Here i is the stripe's position in the coded file, which plane_of_entity maps to a
        // plane. Stripes are gathered in file order, so the comparison checks their number and
        // sequence as well as their bytes.
        for (std::size_t i = 0; i < stripes.size(); ++i)
            if (plane_of_entity(read_bih(as_bytes(whole)), i) == static_cast<unsigned>(p))
                assigned.push_back(stripes[i]);
        EXPECT_EQ(assigned, stripes_of(alone, alone_layout)) << "plane " << p;
    }
}

std::vector<order_case> every_order()
{
    std::vector<order_case> cases;
    for (int order = 0; order < 16; ++order) {
        // The bits are stored as bool so that ileave == seq compares set with set; as masked
        // integers, 2 and 4 would differ. With smid set, exactly one of the others must be too: 3
        // and 5 stay, 1 and 7 go, and so do 9 and 15.
        bool smid = order & 1, ileave = order & 2, seq = order & 4;
        if (smid && ileave == seq)
            continue; // orders no decoder takes
        for (int layers : {0, 1, 2})
            cases.push_back({order, layers});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(every_valid_order, order_table, testing::ValuesIn(every_order()),
                         [](const auto& info) {
                             // Test names must be unique and may hold no spaces or dashes. The -d
                             // value counts the layers above the lowest, so one is added: order 3
                             // with 0 becomes order_3_layers_1.
                             return "order_" + std::to_string(info.param.order) + "_layers_" +
                                    std::to_string(info.param.layers + 1);
                         });

// Marker segments between the stripes: ATMOVE goes with the stripe after
// it, COMMENT is skipped, a private DP table is found after the header.
TEST(bie_walk, finds_at_moves_comments_and_the_private_table)
{
    // Four rows at two to a stripe, in two planes, make four entities.
    std::string bie = make_header(0, 0, 2, 8, 4, 2, 8, 0, 2, JBG_DPON | JBG_DPPRIV);
    bie += std::string(private_dp_table_size, '\x55');
    // The length is given because the literal holds zero bytes, at the first of which a plain
    // conversion would stop.
    std::string at_move("\xff\x06\x00\x00\x00\x01\x03\x00", 8);
    // The comment's three bytes look like a stripe end and the start of another marker, so a walk
    // that searched for markers instead of skipping by the stated length would go astray here.
    std::string comment = std::string("\xff\x07\x00\x00\x00\x03", 6) + "\xff\x02\xff";
    // The pair ff 00 is an escaped ff within the data and must not end the stripe; ff 02 does.
    bie += at_move + std::string("\x12\xff\x00\x34\xff\x02", 6); // stripe 0, plane 0
    bie += comment + std::string("\xff\x03", 2);                 // stripe 0, plane 1
    bie += std::string("\x56\xff\x02", 3) + at_move + at_move + std::string("\xff\x02", 2);
    bie_layout layout = walk_bie(as_bytes(bie), bie.size());
    ASSERT_TRUE(layout.usable);
    ASSERT_EQ(layout.entities.size(), 4u);
    EXPECT_EQ(layout.entities[0].gap, bih_size + private_dp_table_size);
    EXPECT_EQ(stripes_of(bie, layout),
              (std::vector<std::string> {std::string("\x12\xff\x00\x34\xff\x02", 6),
                                         std::string("\xff\x03", 2), "\x56\xff\x02",
                                         std::string("\xff\x02", 2)}));
    std::vector<std::size_t> move_counts;
    for (const auto& entity : layout.entities)
        move_counts.push_back(at_move_count(as_bytes(bie), entity));
    EXPECT_EQ(move_counts, (std::vector<std::size_t> {1, 0, 0, 2}));
    // The whole walk counts each plane's coded bytes. ILEAVE alone: plane
    // by plane, stripe by stripe within a plane.
    std::uint64_t coded[2] = {};
    ASSERT_TRUE(walk_whole(as_bytes(bie), bie.size(), coded));
    // The counts take in the end markers but not the gaps: the first two stripes, of 6 and 2
    // bytes, fall to plane 0 and the last two, of 3 and 2, to plane 1.
    EXPECT_EQ(coded[0], 6u + 2u);
    EXPECT_EQ(coded[1], 3u + 2u);
}

// What only the full decoder may judge.
TEST(bie_walk, leaves_what_it_does_not_take_to_the_full_decoder)
{
    const std::string header = make_header(0, 0, 2, 8, 2, 2);
    // Two stripes of three bytes, one for each plane, so that substr(0, 3) and substr(3) below
    // split them exactly.
    const std::string stripes = std::string("\x12\xff\x02\x34\xff\x02", 6);
    struct {
        const char* what;
        std::string bie;
    } cases[] = {
        {"cut short", header + stripes.substr(0, 5)},
        {"one stripe missing", header + stripes.substr(0, 3)},
        {"bytes after the end", header + stripes + std::string(1, '\0')},
        {"a comment after the end", header + stripes + std::string("\xff\x07\0\0\0\0", 6)},
        {"NEWLEN", header + stripes.substr(0, 3) + std::string("\xff\x05\0\0\0\1", 6) +
                       stripes.substr(3)},
        {"ABORT", header + stripes.substr(0, 3) + std::string("\xff\x04", 2)},
        {"a reserved marker", header + stripes.substr(0, 3) + std::string("\xff\x01", 2) +
                                  stripes.substr(3)},
        {"a marker inside a stripe", header + std::string("\x12\xff\x06\xff\x02", 5) +
                                         stripes.substr(3)},
        {"a cut ATMOVE", header + stripes.substr(0, 3) + std::string("\xff\x06\0\0", 4)},
        {"a comment longer than the input",
         header + stripes.substr(0, 3) + std::string("\xff\x07\0\0\1\0", 6) + stripes.substr(3)},
        {"a cut private table", make_header(0, 0, 2, 8, 2, 2, 0, 0, 0, JBG_DPON | JBG_DPPRIV) +
                                    stripes},
        {"a header alone", header},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(walk_bie(as_bytes(c.bie), c.bie.size()).usable) << c.what;
    // The unaltered bytes must pass, which shows that the cases built on them are refused for what
    // was changed.
    std::string whole = header + stripes;
    EXPECT_TRUE(walk_bie(as_bytes(whole), whole.size()).usable);
}

// Collects what jbg_dec_merge_planes hands out.
void collect(unsigned char* start, std::size_t length, void* target)
{
    // The output may come in several pieces, so each is added at the end. The target is the
    // pointer given to jbg_dec_merge_planes.
    static_cast<std::vector<unsigned char>*>(target)->insert(
        static_cast<std::vector<unsigned char>*>(target)->end(), start, start + length);
}

void append_bie(unsigned char* start, std::size_t length, void* target)
{
    static_cast<std::string*>(target)->append(reinterpret_cast<char*>(start), length);
}

// Planes of noise, widths that leave padding bits in every row: one
// shorter than the 64 pixels the merge takes at a time, one of two such
// runs and a part of one.
TEST(plane_merge, gives_the_samples_the_decoders_merge_gives)
{
    for (unsigned long width : {21ul, 150ul}) {
        for (int planes = 2; planes <= 16; ++planes) {
            const unsigned long height = 5;
            // Rows are padded to whole bytes: 21 pixels take 3 bytes with 3 bits over, 150 take 19
            // with 2 over.
            const std::size_t stride = (width + 7) / 8;
            std::vector<std::vector<unsigned char>> bitmaps(static_cast<std::size_t>(planes));
            std::vector<unsigned char*> pointers;
            std::uint32_t noise = static_cast<std::uint32_t>(planes);
            for (auto& bitmap : bitmaps) {
                for (std::size_t i = 0; i < stride * height; ++i) {
                    // The product wraps at 32 bits by design. The top byte is used because the low
                    // bits of such a generator repeat after short periods.
                    noise = noise * 1664525u + 1013904223u;
                    bitmap.push_back(static_cast<unsigned char>(noise >> 24));
                }
                // Taken only once the bitmap is full, since push_back may move its storage. The
                // encoder reads through these pointers until jbg_enc_out is done.
                pointers.push_back(bitmap.data());
            }
            std::string bie;
            jbg_enc_state encoder;
            jbg_enc_init(&encoder, width, height, planes, pointers.data(), append_bie, &bie);
            jbg_enc_out(&encoder);
            jbg_enc_free(&encoder);
            jbg_dec_state decoder;
            jbg_dec_init(&decoder);
            std::size_t used = 0;
            ASSERT_EQ(jbg_dec_in(&decoder, reinterpret_cast<unsigned char*>(bie.data()), bie.size(),
                                 &used),
                      JBG_EOK);

            const int bytes_per_pixel = (planes + 7) / 8;
            // Gray code is undone in the merge, not in decoding, so the same decoded planes serve
            // both settings.
            for (int gray_code : {1, 0}) {
                std::vector<unsigned char> merged;
                jbg_dec_merge_planes(&decoder, gray_code, collect, &merged);
                // This must stop the test on failure, as the loop below reads two bytes at a time
                // when there are more than 8 planes.
                ASSERT_EQ(merged.size(), width * height * bytes_per_pixel);
                std::vector<std::uint32_t> expected, got;
                // Two-byte samples come high byte first: 01 2c gives 300.
                for (std::size_t i = 0; i < merged.size(); i += bytes_per_pixel)
                    expected.push_back(bytes_per_pixel == 1 ? merged[i]
                                                            : merged[i] << 8 | merged[i + 1]);
                std::vector<gray_pixel> row(width);
                for (unsigned long y = 0; y < height; ++y) {
                    std::vector<const unsigned char*> rows;
                    // One pointer per plane, plane 0 first, each to the start of row y. Decoded
                    // planes have the same padded row length as the bitmaps encoded above.
                    for (int p = 0; p < planes; ++p)
                        rows.push_back(jbg_dec_getimage(&decoder, p) + y * stride);
                    merge_plane_row(rows.data(), planes, width, gray_code, row.data());
                    for (const auto& pixel : row)
                        got.push_back(pixel.b);
                }
                EXPECT_EQ(got, expected) << planes << " planes, gray code " << gray_code << ", width "
                                         << width;
            }
            // This releases the planes that jbg_dec_getimage points into, so it must follow both
            // merges.
            jbg_dec_free(&decoder);
        }
    }
}

}
