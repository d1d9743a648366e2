// Writes one bit plane of the decoded image as PBM.
#include "converter.h"
#include "raster.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UNJBIG_HAVE_AVX2 1
#endif

namespace {

// For each plane byte, its eight pixels as 0/1 bytes, leftmost (most
// significant bit) first: one table copy per byte instead of a bit loop.
constexpr auto unpacked_bytes = [] {
    std::array<std::array<unsigned char, 8>, 256> table {};
    for (unsigned value = 0; value < 256; ++value)
        for (unsigned bit = 0; bit < 8; ++bit)
            table[value][bit] = static_cast<unsigned char>((value >> (7 - bit)) & 1);
    return table;
}();

#ifdef UNJBIG_HAVE_AVX2
// Thirty-two pixels from four plane bytes per step: copy each byte to its
// eight pixel slots, keep in slot k only bit 7 - k, and turn what is left
// into 0 or 1. Decoding a page costs only a few dozen instructions per
// pixel, so the table alone would add a few percent to the whole run.
// Returns the number of plane bytes done.
__attribute__((target("avx2"))) unsigned long
unpack_bytes_avx2(const unsigned char* packed, unsigned long bytes,
                  unsigned char* row)
{
    const __m256i spread = _mm256_setr_epi8(
        0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
        2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_slot = _mm256_set1_epi64x(0x0102040810204080LL);
    const __m256i one = _mm256_set1_epi8(1);
    unsigned long b = 0;
#pragma GCC unroll 4
    for (; b + 4 <= bytes; b += 4) {
        std::uint32_t four;
        std::memcpy(&four, packed + b, sizeof four);
        __m256i pixels = _mm256_shuffle_epi8(
            _mm256_set1_epi32(static_cast<int>(four)), spread);
        pixels = _mm256_min_epu8(_mm256_and_si256(pixels, bit_of_slot), one);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8 * b), pixels);
    }
    return b;
}
#endif

void unpack_row(const unsigned char* packed, unsigned long width,
                unsigned char* row)
{
    unsigned long whole = width / 8;
    unsigned long b = 0;
#ifdef UNJBIG_HAVE_AVX2
    if (__builtin_cpu_supports("avx2"))
        b = unpack_bytes_avx2(packed, whole, row);
#endif
    for (; b < whole; ++b)
        std::memcpy(row + 8 * b, unpacked_bytes[packed[b]].data(), 8);
    // The bits of the last byte beyond the width are not pixels.
    unsigned long rest = width % 8;
    if (rest != 0)
        std::memcpy(row + 8 * whole, unpacked_bytes[packed[whole]].data(), rest);
}

}

void write_bilevel(const jbg_dec_state* state, int plane, unsigned long width,
                   unsigned long height, std::FILE* out)
{
    raster_note("WRITING PBM FILE");
    const unsigned char* bitmap = jbg_dec_getimage(state, plane);
    auto* row = static_cast<unsigned char*>(raster_alloc_row(width, 1));
    raster_begin_bitmap(out, width, height, 0);
    const unsigned long stride = (width + 7) / 8;
    for (unsigned long y = 0; y < height; ++y) {
        unpack_row(bitmap + y * stride, width, row);
        raster_put_bitmap_row(out, row, width, 0);
    }
    raster_free_row(row);
}
