// Merges the rows of bit planes decoded apart into gray samples, giving
// exactly the values the decoder's own merge gives: plane 0 holds the
// most significant bit, and under Gray code each plane's bit is taken
// exclusive-or the binary bit of the plane above it.
//
// Sixty-four pixels at a time: eight bytes of each plane as one word, the
// words of up to eight planes the rows of eight 8 x 8 bit matrices side by
// side (one in each byte), all eight transposed at once so that each word
// then holds one pixel of each matrix, a byte a pixel. It runs on one
// thread once every plane is decoded: each instruction a pixel here shows
// in the wall time.
#include "conversion/writers/writers.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Eight bytes of a row from byte on, the first in the top byte; at the
// row's end only the bytes it has, the rest 0.
std::uint64_t row_word(const unsigned char* row, std::size_t byte, std::size_t stride)
{
    std::uint64_t word = 0;
    if (stride - byte >= 8) {
        std::memcpy(&word, row + byte, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        return word;
    }
    for (std::size_t i = byte; i < byte + 8; ++i)
        word = word << 8 | (i < stride ? row[i] : 0);
    return word;
}

// Transposes the eight 8 x 8 bit matrices held one a byte in rows: row r
// of each matrix in words[r], its first column in the byte's top bit.
// Afterwards words[c] holds column c of each matrix, row 0 in the top bit.
// Three rounds, each swapping blocks between pairs of words.
struct matrix_rows {
    std::uint64_t words[8];
};

template <unsigned d, std::uint64_t mask>
[[gnu::always_inline]] inline void swap_blocks(matrix_rows& m)
{
    for (unsigned r = 0; r < 8; ++r) {
        if ((r & d) != 0)
            continue;
        std::uint64_t t = (m.words[r] ^ (m.words[r + d] >> d)) & mask;
        m.words[r] ^= t;
        m.words[r + d] ^= t << d;
    }
}

[[gnu::always_inline]] inline void transpose_matrices(matrix_rows& m)
{
    swap_blocks<4, 0x0f0f0f0f0f0f0f0fULL>(m);
    swap_blocks<2, 0x3333333333333333ULL>(m);
    swap_blocks<1, 0x5555555555555555ULL>(m);
}

// The samples of count pixels (at most 64) from the transposed matrices
// of the high and the low planes: pixel k is column k % 8 of matrix k / 8.
void put_samples(gray_pixel* pixels, const matrix_rows& high, const matrix_rows& low,
                 int low_planes, unsigned long count)
{
    if (count == 64) {
        for (unsigned column = 0; column < 8; ++column) {
            for (unsigned matrix = 0; matrix < 8; ++matrix) {
                const unsigned shift = 56 - 8 * matrix;
                const auto high_bits = static_cast<std::uint32_t>(high.words[column] >> shift) & 0xff;
                const auto low_bits = static_cast<std::uint32_t>(low.words[column] >> shift) & 0xff;
                pixels[8 * matrix + column].b = high_bits << low_planes | low_bits;
            }
        }
        return;
    }
    for (unsigned long k = 0; k < count; ++k) {
        const unsigned shift = static_cast<unsigned>(56 - 8 * (k / 8));
        const auto high_bits = static_cast<std::uint32_t>(high.words[k % 8] >> shift) & 0xff;
        const auto low_bits = static_cast<std::uint32_t>(low.words[k % 8] >> shift) & 0xff;
        pixels[k].b = high_bits << low_planes | low_bits;
    }
}

}

void merge_plane_row(const unsigned char* const* plane_rows, int planes,
                     unsigned long width, int use_gray_code, gray_pixel* row)
{
    // Up to 16 planes: PGM holds no more. Planes 0-7 make the high part of
    // a sample, the rest the low part; each part's planes are the last
    // rows of its matrices, so that its bits come out right-aligned.
    const int high_planes = planes < 8 ? planes : 8;
    const int low_planes = planes - high_planes;
    const std::uint64_t gray_mask = use_gray_code != 0 ? ~std::uint64_t {0} : 0;
    const std::size_t stride = row_bytes(width);
    for (unsigned long x = 0; x < width; x += 64) {
        const std::size_t byte = x / 8;
        matrix_rows high {};
        matrix_rows low {};
        std::uint64_t above = 0;
        for (int p = 0; p < planes; ++p) {
            std::uint64_t bits = row_word(plane_rows[p], byte, stride) ^ (above & gray_mask);
            above = bits;
            if (p < high_planes)
                high.words[8 - high_planes + p] = bits;
            else
                low.words[8 - low_planes + (p - high_planes)] = bits;
        }
        transpose_matrices(high);
        if (low_planes > 0)
            transpose_matrices(low);
        put_samples(row + x, high, low, low_planes, width - x < 64 ? width - x : 64);
    }
}
