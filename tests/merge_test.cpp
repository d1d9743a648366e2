// The library's merge of plane rows into gray samples (libunjbig/src/
// merge.h) against JBIG-KIT's own merge of the same planes, as a Gray code
// and as plain binary, for every plane count a gray form holds.
#include "conversion/library/jbig_kit.h"
#include "libunjbig/src/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Output callback for jbg_dec_merge_planes; it appends because the samples may arrive in several
// pieces.
void collect(unsigned char* start, std::size_t length, void* target)
{
    static_cast<std::vector<unsigned char>*>(target)->insert(
        static_cast<std::vector<unsigned char>*>(target)->end(), start, start + length);
}

// The same for the encoder, whose BIE also comes piece by piece; target must be a std::string.
void append_bie(unsigned char* start, std::size_t length, void* target)
{
    static_cast<std::string*>(target)->append(reinterpret_cast<char*>(start), length);
}

// Planes of noise, widths that leave padding bits in every row: one
// shorter than the 64 pixels the merge takes at a time, one of two such
// runs and a part of one.
TEST(MergedPlanes, TheSamplesTheFullDecodersMergeGives)
{
    for (unsigned long width : {21ul, 150ul}) {
        for (int planes = 2; planes <= 16; ++planes) {
            const unsigned long height = 5;
            const std::size_t stride = (width + 7) / 8;
            // Sized up front, so the pointers kept below stay valid while later planes are filled.
            std::vector<std::vector<unsigned char>> bitmaps(static_cast<std::size_t>(planes));
            std::vector<unsigned char*> pointers;
            // Seeded with the plane count, so a failing case repeats exactly.
            std::uint32_t noise = static_cast<std::uint32_t>(planes);
            for (auto& bitmap : bitmaps) {
                for (std::size_t i = 0; i < stride * height; ++i) {
                    noise = noise * 1664525u + 1013904223u;
                    // The top byte is taken because the low bits of such a generator repeat after
                    // short periods.
                    bitmap.push_back(static_cast<unsigned char>(noise >> 24));
                }
                // Taken only once the plane is full, since push_back may move its storage.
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

            // One byte for 2 to 8 planes, two for 9 to 16: 9 planes give (9 + 7) / 8 = 2.
            const int bytes_per_pixel = (planes + 7) / 8;
            for (int gray_code : {1, 0}) {
                std::vector<unsigned char> merged;
                jbg_dec_merge_planes(&decoder, gray_code, collect, &merged);
                // Merged rows carry no padding: width 21 with 9 planes gives 21 * 5 * 2 = 210
                // bytes. The loop below relies on it when it reads whole pixels.
                ASSERT_EQ(merged.size(), width * height * bytes_per_pixel);
                std::vector<std::uint32_t> expected, got;
                // JBIG-KIT puts the high byte first, so bytes 0x01 and 0x2c make the sample 300.
                for (std::size_t i = 0; i < merged.size(); i += bytes_per_pixel)
                    expected.push_back(bytes_per_pixel == 1 ? merged[i]
                                                            : merged[i] << 8 | merged[i + 1]);
                const bool wide = planes > 8;
                std::vector<unsigned char> row(width * (wide ? 2 : 1));
                for (unsigned long y = 0; y < height; ++y) {
                    // The rows come from the decoder's planes, not from bitmaps, so both merges
                    // start from the same bits; plane 0 is the most significant.
                    std::vector<const unsigned char*> rows;
                    for (int p = 0; p < planes; ++p)
                        rows.push_back(jbg_dec_getimage(&decoder, p) + y * stride);
                    unjbig_lib::merge_rows(rows.data(), static_cast<unsigned>(planes),
                                           static_cast<std::uint32_t>(width), gray_code != 0, wide,
                                           row.data());
                    for (unsigned long x = 0; x < width; ++x) {
                        std::uint16_t sample = row[x];
                        // A wide row holds 16-bit samples in the machine's own byte order, unlike
                        // merged, so the two bytes are copied as one value.
                        if (wide)
                            std::memcpy(&sample, row.data() + 2 * x, sizeof sample);
                        got.push_back(sample);
                    }
                }
                EXPECT_EQ(got, expected) << planes << " planes, gray code " << gray_code << ", width "
                                         << width;
            }
            jbg_dec_free(&decoder);
        }
    }
}

}
