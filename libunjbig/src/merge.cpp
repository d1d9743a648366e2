// SPDX-License-Identifier: MIT
// Sixty-four pixels at a time: eight bytes of each plane as one word, the
// words of up to eight planes the rows of eight 8 x 8 bit matrices side by
// side (one in each byte), all eight transposed at once so that each word
// then holds one pixel of each matrix, a byte a pixel.
#include "merge.h"

#include "sizes.h"

#include <bit>
#include <cstring>

namespace unjbig_lib {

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

// A sample stored where the caller's buffer has it, aligned or not.
template <typename sample>
[[gnu::always_inline]] inline void put(unsigned char* out, std::size_t index, unsigned value)
{
    const auto v = static_cast<sample>(value);
    std::memcpy(out + index * sizeof v, &v, sizeof v);
}

// The samples of count pixels (at most 64) from the transposed matrices
// of the high and the low planes: pixel k is column k % 8 of matrix k / 8.
template <typename sample>
void put_samples(unsigned char* out, const matrix_rows& high, const matrix_rows& low, unsigned low_planes,
                 std::uint32_t count)
{
    if (count == 64) {
        for (unsigned column = 0; column < 8; ++column) {
            for (unsigned matrix = 0; matrix < 8; ++matrix) {
                const unsigned shift = 56 - 8 * matrix;
                const auto high_bits = static_cast<unsigned>(high.words[column] >> shift) & 0xff;
                const auto low_bits = static_cast<unsigned>(low.words[column] >> shift) & 0xff;
                put<sample>(out, 8 * matrix + column, high_bits << low_planes | low_bits);
            }
        }
        return;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        const unsigned shift = 56 - 8 * (k / 8);
        const auto high_bits = static_cast<unsigned>(high.words[k % 8] >> shift) & 0xff;
        const auto low_bits = static_cast<unsigned>(low.words[k % 8] >> shift) & 0xff;
        put<sample>(out, k, high_bits << low_planes | low_bits);
    }
}

template <typename sample>
void merge(const unsigned char* const* plane_rows, unsigned planes, std::uint32_t width,
           bool gray_code, unsigned char* out)
{
    // Planes 0-7 make the high part of a sample, the rest the low part;
    // each part's planes are the last rows of its matrices, so that its
    // bits come out right-aligned.
    const unsigned high_planes = planes < 8 ? planes : 8;
    const unsigned low_planes = planes - high_planes;
    const std::uint64_t gray_mask = gray_code ? ~std::uint64_t {0} : 0;
    const std::size_t stride = row_bytes(width);
    for (std::uint32_t x = 0; x < width; x += 64) {
        const std::size_t byte = x / 8;
        matrix_rows high {};
        matrix_rows low {};
        std::uint64_t above = 0;
        for (unsigned p = 0; p < planes; ++p) {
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
        put_samples<sample>(out + std::size_t {x} * sizeof(sample), high, low, low_planes,
                            width - x < 64 ? width - x : 64);
    }
}

}

void merge_rows(const unsigned char* const* plane_rows, unsigned planes, std::uint32_t width,
                bool gray_code, bool wide, void* samples)
{
    if (wide)
        merge<std::uint16_t>(plane_rows, planes, width, gray_code, static_cast<unsigned char*>(samples));
    else
        merge<std::uint8_t>(plane_rows, planes, width, gray_code, static_cast<unsigned char*>(samples));
}

}
