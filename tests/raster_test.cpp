// The support layer on its own: the bytes of PBM and PGM rows, plain forms,
// and failures that must end the process with a message.
#include "fixtures.h"
#include "layer.h"
#include "raster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs write against a temporary stream and returns what reached it.
template <typename Write>
std::string written(Write write)
{
    std::FILE* out = std::tmpfile();
    write(out);
    std::fflush(out);
    std::string bytes;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        bytes += static_cast<char>(c);
    std::fclose(out);
    return bytes;
}

TEST(Bitmap, RowsPackLeftmostPixelIntoHighBitWithZeroPadding)
{
    for (unsigned long width : {1ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 63ul, 64ul, 65ul, 70000ul}) {
        bitmap_image image = test_bitmap(width, 3, static_cast<unsigned>(width));
        std::string bytes = written([&](std::FILE* out) {
            raster_begin_bitmap(out, width, 3, 0);
            for (unsigned long y = 0; y < 3; ++y)
                raster_put_bitmap_row(out, image.pixels.data() + y * width, width, 0);
        });
        EXPECT_EQ(bytes, to_pbm(image)) << "width " << width;
    }
}

TEST(Bitmap, EmptyShapes)
{
    EXPECT_EQ(written([](std::FILE* out) { raster_begin_bitmap(out, 5, 0, 0); }), "P4\n5 0\n");
    EXPECT_EQ(written([](std::FILE* out) {
                  raster_begin_bitmap(out, 0, 2, 0);
                  raster_put_bitmap_row(out, nullptr, 0, 0);
                  raster_put_bitmap_row(out, nullptr, 0, 0);
              }),
              "P4\n0 2\n");
}

TEST(Bitmap, PlainFormKeepsLinesShort)
{
    std::vector<unsigned char> row(75, 1);
    row[0] = 0;
    std::string bytes = written([&](std::FILE* out) {
        raster_begin_bitmap(out, 75, 1, 1);
        raster_put_bitmap_row(out, row.data(), 75, 1);
    });
    EXPECT_EQ(bytes, "P1\n75 1\n0" + std::string(69, '1') + "\n" + std::string(5, '1') + "\n");
}

TEST(Graymap, SampleWidthFollowsMaxval)
{
    const gray_pixel row[3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 255}};
    EXPECT_EQ(written([&](std::FILE* out) {
                  raster_begin_image(out, 3, 1, 255, raster_gray_type, 0);
                  raster_put_image_row(out, row, 3, 255, raster_gray_type, 0);
              }),
              std::string("P5\n3 1\n255\n\x00\x01\xff", 14));
    const gray_pixel wide[3] = {{0, 0, 0x0102}, {0, 0, 256}, {0, 0, 65535}};
    EXPECT_EQ(written([&](std::FILE* out) {
                  raster_begin_image(out, 3, 1, 65535, raster_gray_type, 0);
                  raster_put_image_row(out, wide, 3, 65535, raster_gray_type, 0);
              }),
              std::string("P5\n3 1\n65535\n\x01\x02\x01\x00\xff\xff", 19));
    const gray_pixel just_wide[1] = {{0, 0, 256}};
    EXPECT_EQ(written([&](std::FILE* out) {
                  raster_begin_image(out, 1, 1, 256, raster_gray_type, 0);
                  raster_put_image_row(out, just_wide, 1, 256, raster_gray_type, 0);
              }),
              std::string("P5\n1 1\n256\n\x01\x00", 13));
}

TEST(Graymap, PlainFormSeparatesSamplesAndWrapsLines)
{
    std::vector<gray_pixel> row(20, gray_pixel {0, 0, 65535});
    std::string bytes = written([&](std::FILE* out) {
        raster_begin_image(out, 20, 1, 65535, raster_gray_type, 1);
        raster_put_image_row(out, row.data(), 20, 65535, raster_gray_type, 1);
    });
    // Eleven samples of five digits and their blanks make 65 characters.
    std::string line = "65535";
    for (int i = 1; i < 11; ++i)
        line += " 65535";
    std::string rest = "65535";
    for (int i = 1; i < 9; ++i)
        rest += " 65535";
    EXPECT_EQ(bytes, "P2\n20 1\n65535\n" + line + "\n" + rest + "\n");
    EXPECT_EQ(parse_pgm(bytes).samples, std::vector<std::uint32_t>(20, 65535));
}

TEST(Maxval, LargestValueOfTheBits)
{
    EXPECT_EQ(raster_maxval_for_bits(1), 1ul);
    EXPECT_EQ(raster_maxval_for_bits(2), 3ul);
    EXPECT_EQ(raster_maxval_for_bits(8), 255ul);
    EXPECT_EQ(raster_maxval_for_bits(12), 4095ul);
    EXPECT_EQ(raster_maxval_for_bits(16), 65535ul);
}

TEST(Fatal, MessagesGoToStderrWithProgramNameAndStatusOne)
{
    EXPECT_EXIT(raster_fatal("Image has only %d planes!\n", 2), testing::ExitedWithCode(1),
                "^unjbig: Image has only 2 planes!\n$");
    EXPECT_EXIT(raster_fatal("Problem while reading input file '%s", "x"), testing::ExitedWithCode(1),
                "^unjbig: Problem while reading input file 'x\n$");
}

TEST(Fatal, LostWritesAreNeverSilent)
{
    EXPECT_EXIT(
        {
            std::FILE* out = std::fopen("/dev/full", "wb");
            raster_begin_bitmap(out, 8, 1, 0);
            raster_close(out);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^unjbig: error writing output: No space left on device\n$");
}

TEST(Fatal, RowTooLargeForMemory)
{
    EXPECT_EXIT(raster_alloc_row(static_cast<std::size_t>(-1) / 4, 12), testing::ExitedWithCode(1),
                "^unjbig: out of memory");
}

// The progress line: a share of a regular file's size, or the amount alone
// when the size is unknown, and the rate.
TEST(Progress, LineText)
{
    struct row {
        unsigned long long done, total;
        double seconds;
        const char* text;
    };
    for (const row& r : {
             row{5000000, 20000000, 2.0, "unjbig: 25% of 20.0 MB read, 2.5 MB/s"},
             row{21000000, 20000000, 1.0, "unjbig: 100% of 20.0 MB read, 21.0 MB/s"},
             row{3000000000, 0, 10.0, "unjbig: 3.0 GB read, 300.0 MB/s"},
             row{16384, 0, 1.3, "unjbig: 16.4 kB read, 12.6 kB/s"},
             row{0, 0, 0.0, "unjbig: 0.0 kB read, 0.0 kB/s"},
         }) {
        char text[160];
        raster_progress_text(text, sizeof text, r.done, r.total, r.seconds);
        EXPECT_STREQ(text, r.text);
    }
}

}
