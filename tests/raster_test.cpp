// The support layer on its own: the bytes of PBM and PGM rows, plain forms,
// messages, and a sink that refuses bytes.
#include "fixtures.h"
#include "raster/layer.h"
#include "raster/raster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A sink that keeps what it is given, and refuses everything after limit
// bytes.
struct string_sink {
    std::string bytes;
    // By default the limit cannot be exceeded, so a sink accepts everything unless a test lowers
    // it.
    std::size_t limit = SIZE_MAX;
    // The sink points back at this object, which must therefore stay alive and in place while the
    // sink is used. Each call makes a new sink over the same string, so a test can call it afresh
    // for the header and for each row and still collect one continuous output.
    byte_sink sink()
    {
        byte_sink s;
        s.owner = this;
        s.write = [](void* owner, const void* data, std::size_t count) {
            auto& self = *static_cast<string_sink*>(owner);
            // A write that would cross the limit is refused whole: nothing of it is kept, and a
            // later, shorter write may still fit.
            if (self.bytes.size() + count > self.limit)
                return false;
            self.bytes.append(static_cast<const char*>(data), count);
            return true;
        };
        return s;
    }
};

// The packed rows of an image of pixel bytes, pad bits set to 1 so that
// the writer must clear them.
std::vector<unsigned char> packed_rows(const bitmap_image& image)
{
    // Rounds up to whole bytes: a width of 9 takes 2 bytes a row, the second with 7 pad bits.
    std::size_t stride = (image.width + 7) / 8;
    // The loops below touch only real pixels, so the pad bits keep the 1 they get here.
    std::vector<unsigned char> rows(stride * image.height, 0xff);
    for (unsigned long y = 0; y < image.height; ++y) {
        for (unsigned long x = 0; x < image.width; ++x) {
            unsigned char& byte = rows[y * stride + x / 8];
            // The leftmost pixel is the highest bit: x = 0 gives 0x80 of byte 0, x = 9 gives 0x40
            // of byte 1.
            unsigned char bit = static_cast<unsigned char>(0x80 >> (x % 8));
            byte = image.pixels[y * image.width + x] != 0 ? byte | bit : byte & ~bit;
        }
    }
    return rows;
}

TEST(Bitmap, PackedRowsGoOutWithZeroPadding)
{
    // The widths sit on and beside byte and 64-bit boundaries, where the number of pad bits
    // changes, plus one row far longer than the others.
    for (unsigned long width : {1ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 63ul, 64ul, 65ul, 70000ul}) {
        for (int plain : {0, 1}) {
            bitmap_image image = test_bitmap(width, 3, static_cast<unsigned>(width));
            std::vector<unsigned char> rows = packed_rows(image);
            string_sink out;
            ASSERT_TRUE(raster_begin_bitmap(out.sink(), width, 3, plain));
            for (unsigned long y = 0; y < 3; ++y)
                ASSERT_TRUE(raster_put_packed_bitmap_row(out.sink(), rows.data() + y * ((width + 7) / 8),
                                                         width, plain));
            // The binary form is compared byte for byte, which catches a pad bit left at 1. The
            // plain form is only read back here; its exact line breaks are checked in
            // PlainFormKeepsLinesShort.
            if (plain == 0)
                EXPECT_EQ(out.bytes, to_pbm(image)) << "width " << width;
            else
                EXPECT_EQ(parse_pbm(out.bytes), image) << "width " << width;
        }
    }
}

TEST(Bitmap, EmptyShapes)
{
    // Without rows the header is the whole file.
    string_sink no_rows;
    raster_begin_bitmap(no_rows.sink(), 5, 0, 0);
    EXPECT_EQ(no_rows.bytes, "P4\n5 0\n");
    string_sink no_columns;
    raster_begin_bitmap(no_columns.sink(), 0, 2, 0);
    // A row of width 0 has no bytes to read, so a null pointer is acceptable, and the row must add
    // nothing to the output.
    raster_put_packed_bitmap_row(no_columns.sink(), nullptr, 0, 0);
    raster_put_packed_bitmap_row(no_columns.sink(), nullptr, 0, 0);
    EXPECT_EQ(no_columns.bytes, "P4\n0 2\n");
}

TEST(Bitmap, PlainFormKeepsLinesShort)
{
    // 75 pixels are five more than fit on a plain line of 70 characters. The single 0 at the front
    // shows that the row starts with its leftmost pixel: the output is 0 and 69 ones, a line
    // break, then the last 5 ones.
    bitmap_image image {75, 1, std::vector<unsigned char>(75, 1)};
    image.pixels[0] = 0;
    std::vector<unsigned char> row = packed_rows(image);
    string_sink out;
    raster_begin_bitmap(out.sink(), 75, 1, 1);
    raster_put_packed_bitmap_row(out.sink(), row.data(), 75, 1);
    EXPECT_EQ(out.bytes, "P1\n75 1\n0" + std::string(69, '1') + "\n" + std::string(5, '1') + "\n");
}

TEST(Graymap, SampleWidthFollowsMaxval)
{
    // The sample is in the last member; the first two stay 0 and must not show up in a graymap.
    const gray_pixel row[3] = {{0, 0, 1}, {0, 0, 128}, {0, 0, 255}};
    string_sink narrow;
    raster_begin_image(narrow.sink(), 3, 1, 255, raster_gray_type, 0);
    raster_put_image_row(narrow.sink(), row, 3, 255, raster_gray_type, 0);
    // The length is 11 bytes of header and one byte for each of 3 samples. It is given explicitly
    // because a string built from a literal alone would end at the first zero byte, as in the
    // two-byte cases below.
    EXPECT_EQ(narrow.bytes, std::string("P5\n3 1\n255\n\x01\x80\xff", 14));
    const gray_pixel wide[3] = {{0, 0, 1}, {0, 0, 0x1234}, {0, 0, 65535}};
    string_sink two_bytes;
    raster_begin_image(two_bytes.sink(), 3, 1, 65535, raster_gray_type, 0);
    raster_put_image_row(two_bytes.sink(), wide, 3, 65535, raster_gray_type, 0);
    // Above 255 a sample takes two bytes, high byte first: 0x1234 goes out as 12 34, and 1 as 00
    // 01.
    EXPECT_EQ(two_bytes.bytes, std::string("P5\n3 1\n65535\n\x00\x01\x12\x34\xff\xff", 19));
    // 256 is the smallest maxval that needs two bytes, so this pins the exact point of the switch.
    const gray_pixel just_wide[1] = {{0, 0, 256}};
    string_sink over_a_byte;
    raster_begin_image(over_a_byte.sink(), 1, 1, 256, raster_gray_type, 0);
    raster_put_image_row(over_a_byte.sink(), just_wide, 1, 256, raster_gray_type, 0);
    EXPECT_EQ(over_a_byte.bytes, std::string("P5\n1 1\n256\n\x01\x00", 13));
}

TEST(Graymap, PlainFormSeparatesSamplesAndWrapsLines)
{
    std::vector<gray_pixel> row(20, gray_pixel {0, 0, 65535});
    string_sink out;
    raster_begin_image(out.sink(), 20, 1, 65535, raster_gray_type, 1);
    raster_put_image_row(out.sink(), row.data(), 20, 65535, raster_gray_type, 1);
    // Eleven samples of five digits and their blanks make 65 characters.
    std::string line = "65535";
    // A twelfth sample with its blank would make 71 characters, over the 70 allowed, so the line
    // breaks after eleven. No blank is left before the line break.
    for (int i = 1; i < 11; ++i)
        line += " 65535";
    std::string rest = "65535";
    // The 9 samples left of the 20.
    for (int i = 1; i < 9; ++i)
        rest += " 65535";
    EXPECT_EQ(out.bytes, "P2\n20 1\n65535\n" + line + "\n" + rest + "\n");
    EXPECT_EQ(parse_pgm(out.bytes).samples, std::vector<std::uint32_t>(20, 65535));
}

// Every size it reports holds the image it writes.
TEST(Sizes, ImageBytesHoldWhatIsWritten)
{
    for (int plain : {0, 1}) {
        // 8 and 9 planes lie on either side of the step from one byte to two bytes a sample.
        for (int planes : {1, 2, 8, 9, 16}) {
            for (unsigned long width : {1ul, 9ul, 71ul, 1000ul}) {
                unsigned long maxval = raster_maxval_for_bits(planes);
                string_sink out;
                // Samples at maxval have the most digits, which makes the plain form as long as it
                // can get for that depth.
                std::vector<gray_pixel> row(width, gray_pixel {0, 0, static_cast<std::uint32_t>(maxval)});
                std::vector<unsigned char> packed((width + 7) / 8, 0xff);
                // A single plane is written through the bitmap calls with packed rows, more planes
                // through the graymap calls with one gray_pixel a sample.
                if (planes == 1)
                    raster_begin_bitmap(out.sink(), width, 3, plain);
                else
                    raster_begin_image(out.sink(), width, 3, maxval, raster_gray_type, plain);
                for (int y = 0; y < 3; ++y)
                    planes == 1 ? raster_put_packed_bitmap_row(out.sink(), packed.data(), width, plain)
                                : raster_put_image_row(out.sink(), row.data(), width, maxval,
                                                       raster_gray_type, plain);
                // The reported size is an upper bound, so it may be larger than the output but not
                // smaller.
                EXPECT_LE(out.bytes.size(), raster_image_bytes(width, 3, planes, plain != 0))
                    << planes << " planes, width " << width << (plain ? ", plain" : "");
            }
        }
    }
}

// A sink that refuses bytes makes the writing call say so.
TEST(Sink, RefusedBytesAreNeverSilent)
{
    std::vector<unsigned char> packed(2, 0);
    string_sink refusing;
    // The header "P4\n16 2\n" is exactly 8 bytes, so it still fits and the first row is what gets
    // refused.
    refusing.limit = 8;
    EXPECT_TRUE(raster_begin_bitmap(refusing.sink(), 16, 2, 0));
    EXPECT_FALSE(raster_put_packed_bitmap_row(refusing.sink(), packed.data(), 16, 0));
    gray_pixel row[2] = {};
    string_sink gray;
    // Two bytes cannot hold even the "P5\n" of the header. The plain row after it, "0 0\n", needs
    // four, so it fails too, even if nothing of the header was kept.
    gray.limit = 2;
    EXPECT_FALSE(raster_begin_image(gray.sink(), 2, 1, 3, raster_gray_type, 0));
    EXPECT_FALSE(raster_put_image_row(gray.sink(), row, 2, 3, raster_gray_type, 1));
}

TEST(Maxval, LargestValueOfTheBits)
{
    // The result is 2 to the number of bits, minus 1: 12 bits give 4096 - 1 = 4095.
    EXPECT_EQ(raster_maxval_for_bits(1), 1ul);
    EXPECT_EQ(raster_maxval_for_bits(2), 3ul);
    EXPECT_EQ(raster_maxval_for_bits(8), 255ul);
    EXPECT_EQ(raster_maxval_for_bits(12), 4095ul);
    EXPECT_EQ(raster_maxval_for_bits(16), 65535ul);
}

TEST(Messages, GoToStderrWithProgramNameAndEndTheirLine)
{
    testing::internal::CaptureStderr();
    // Only the last part of the path becomes the prefix of the messages.
    raster_init("/usr/bin/unjbig", false);
    raster_error("Image has only %d planes!\n", 2);
    // This format has no line end and gets one added, while the message before it brings its own
    // and must not get a second.
    raster_error("Problem while reading input file '%s", "x");
    raster_note("WRITING PBM FILE");
    // The second argument silences notes from here on.
    raster_init("unjbig", true);
    raster_note("not shown when quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unjbig: Image has only 2 planes!\nunjbig: Problem while reading input file 'x\n"
              "unjbig: WRITING PBM FILE\n");
    // The name and the quiet setting outlast the call, so they are put back for tests that run
    // later in the same process.
    raster_init("unjbig", false);
}

// The progress line: a share of a regular file's size, or the amount alone
// when the size is unknown, and the rate.
TEST(Progress, LineText)
{
    // A total of 0 stands for an unknown size.
    struct row {
        unsigned long long done, total;
        double seconds;
        const char* text;
    };
    for (const row& r : {
             // Units are decimal: 5000000 bytes in 2 seconds are 2.5 MB/s. When more is read than
             // the total, the share stays at 100% while the rate counts the real 21.0 MB. Zero
             // seconds give a rate of 0.0 instead of a division by zero.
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

// The same line for a batch: images done of all (or done alone when the
// count is not known), failed so far, and the time left by the pace so far.
TEST(Progress, ImagesLineText)
{
    struct row {
        unsigned long long done, total, failed;
        double seconds;
        const char* text;
    };
    for (const row& r : {
             // The time left is the seconds per image done times the images still to do: 5 / 10 *
             // 90 = 45 seconds, and 2 * 9999 = 19998 seconds, shown as 5h33m. It is left out when
             // the total is unknown, when nothing is done yet and so no pace exists, and when
             // nothing remains. A failed count of 0 is left out as well.
             row{10, 100, 0, 5.0, "unjbig: 10 of 100 images, about 0:45 left"},
             row{50, 100, 3, 60.0, "unjbig: 50 of 100 images, 3 failed, about 1:00 left"},
             row{1, 10000, 0, 2.0, "unjbig: 1 of 10000 images, about 5h33m left"},
             row{7, 0, 1, 3.0, "unjbig: 7 images, 1 failed"},
             row{100, 100, 0, 9.0, "unjbig: 100 of 100 images"},
             row{0, 100, 0, 1.5, "unjbig: 0 of 100 images"},
         }) {
        char text[160];
        raster_progress_images_text(text, sizeof text, r.done, r.total, r.failed, r.seconds);
        EXPECT_STREQ(text, r.text);
    }
}

}
