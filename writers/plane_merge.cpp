// Merges the rows of bit planes decoded apart into gray samples, giving
// exactly the values the decoder's own merge gives: plane 0 holds the
// most significant bit, and under Gray code each plane's bit is taken
// exclusive-or the binary bit of the plane above it.
//
// Eight pixels at a time: the bytes of the planes at one column, one per
// plane, make an 8 x 8 bit matrix whose transpose holds one pixel per byte.
#include "writers/writers.h"

#include <cstdint>

namespace {

// Transposes an 8 x 8 bit matrix held as 8 rows of 8 bits, the first row
// in the most significant byte and its first column in the row's top bit.
std::uint64_t transpose_bits(std::uint64_t x)
{
    std::uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000ccccULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// Up to 8 planes from first on, their bytes of one column as matrix rows.
std::uint64_t column_matrix(const unsigned char* bytes, int first, int count)
{
    std::uint64_t matrix = 0;
    for (int p = 0; p < count; ++p)
        matrix |= static_cast<std::uint64_t>(bytes[first + p]) << (56 - 8 * p);
    return matrix;
}

}

void merge_plane_row(const unsigned char* const* plane_rows, int planes,
                     unsigned long width, int use_gray_code, gray_pixel* row)
{
    // Up to 16 planes: PGM holds no more.
    unsigned char column[16];
    const int high = planes < 8 ? planes : 8;
    const int low = planes - high;
    for (unsigned long x = 0, byte = 0; x < width; x += 8, ++byte) {
        unsigned char above = 0;
        for (int p = 0; p < planes; ++p) {
            unsigned char bits = plane_rows[p][byte];
            if (use_gray_code != 0)
                bits ^= above;
            column[p] = above = bits;
        }
        std::uint64_t high_bits = transpose_bits(column_matrix(column, 0, high));
        std::uint64_t low_bits = low > 0 ? transpose_bits(column_matrix(column, 8, low)) : 0;
        unsigned long count = width - x < 8 ? width - x : 8;
        for (unsigned long k = 0; k < count; ++k) {
            unsigned shift = static_cast<unsigned>(56 - 8 * k);
            std::uint32_t value = static_cast<std::uint32_t>((high_bits >> shift) & 0xff) >> (8 - high);
            if (low > 0)
                value = value << low |
                        static_cast<std::uint32_t>((low_bits >> shift) & 0xff) >> (8 - low);
            row[x + k].b = value;
        }
    }
}
