// PBM output: the binary form P4 by default, the plain form P1 on request.
#include "layer.h"
#include "raster.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RASTER_HAVE_AVX2 1
#endif

namespace {

constexpr std::size_t chunk_bytes = 8192;
constexpr unsigned long plain_line_pixels = 70; // plain PBM lines stay short

bool plain_form(int flag)
{
    return flag != 0 || raster_layer.plain;
}

// Eight pixel bytes (0 or 1, leftmost first) to one PBM byte, leftmost
// pixel in the most significant bit. The multiply moves byte i's low bit to
// bit 63 - i without carries.
inline unsigned char pack_eight(const unsigned char* pixels)
{
    std::uint64_t v;
    std::memcpy(&v, pixels, sizeof v);
    v &= 0x0101010101010101ULL;
    return static_cast<unsigned char>((v * 0x8040201008040201ULL) >> 56);
}

// Packs whole groups of eight pixels; returns how many bytes it made.
std::size_t pack_bytes(const unsigned char* row, std::size_t bytes,
                       unsigned char* packed)
{
    for (std::size_t n = 0; n < bytes; ++n)
        packed[n] = pack_eight(row + 8 * n);
    return bytes;
}

#ifdef RASTER_HAVE_AVX2
// Thirty-two pixels per step: reverse each group of eight so that its
// leftmost pixel lands in the top bit, move bit 0 of every byte to bit 7,
// and collect the top bits. The decoder itself costs only a few dozen
// instructions per pixel, so the scalar pack alone would add several
// percent to a whole conversion.
__attribute__((target("avx2"))) std::size_t
pack_bytes_avx2(const unsigned char* row, std::size_t bytes,
                unsigned char* packed)
{
    const __m256i reverse = _mm256_setr_epi8(
        7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
        7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::size_t n = 0;
#pragma GCC unroll 4
    for (; n + 4 <= bytes; n += 4) {
        __m256i pixels = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(row + 8 * n));
        pixels = _mm256_slli_epi16(_mm256_shuffle_epi8(pixels, reverse), 7);
        auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(pixels));
        std::memcpy(packed + n, &bits, sizeof bits);
    }
    for (; n < bytes; ++n)
        packed[n] = pack_eight(row + 8 * n);
    return bytes;
}

#endif

// Plain rows: '0' and '1', lines kept short. pixel(x) gives pixel x as 0
// or 1, from a row of pixel bytes or a packed row.
template <typename pixel_at>
void put_plain_row(std::FILE* out, unsigned long width, pixel_at pixel)
{
    char line[plain_line_pixels + 1];
    unsigned long x = 0;
    do {
        std::size_t n = 0;
        for (; x < width && n < plain_line_pixels; ++x, ++n)
            line[n] = pixel(x) != 0 ? '1' : '0';
        line[n++] = '\n';
        raster_write_bytes(out, line, n);
    } while (x < width);
}

}

void raster_begin_bitmap(std::FILE* out, unsigned long width,
                         unsigned long height, int flag)
{
    raster_prepare_output(out);
    raster_write_text(out, "%s\n%lu %lu\n", plain_form(flag) ? "P1" : "P4",
                      width, height);
}

void raster_put_bitmap_row(std::FILE* out, const unsigned char* row,
                           unsigned long width, int flag)
{
    if (plain_form(flag)) {
        put_plain_row(out, width, [row](unsigned long x) { return row[x]; });
        return;
    }
    unsigned char packed[chunk_bytes];
    unsigned long x = 0;
    while (x < width) {
        std::size_t whole = std::min<unsigned long>(chunk_bytes, (width - x) / 8);
#ifdef RASTER_HAVE_AVX2
        std::size_t n = __builtin_cpu_supports("avx2")
                            ? pack_bytes_avx2(row + x, whole, packed)
                            : pack_bytes(row + x, whole, packed);
#else
        std::size_t n = pack_bytes(row + x, whole, packed);
#endif
        x += 8 * n;
        if (n < chunk_bytes && x < width) {
            // The last, partial byte: pad bits stay 0.
            unsigned char last = 0;
            for (int bit = 7; x < width; --bit, ++x)
                last |= static_cast<unsigned char>((row[x] & 1) << bit);
            packed[n++] = last;
        }
        raster_write_bytes(out, packed, n);
    }
}

void raster_put_packed_bitmap_row(std::FILE* out, const unsigned char* packed,
                                  unsigned long width, int flag)
{
    if (plain_form(flag)) {
        put_plain_row(out, width, [packed](unsigned long x) {
            return (packed[x / 8] >> (7 - x % 8)) & 1;
        });
        return;
    }
    raster_write_bytes(out, packed, width / 8);
    if (width % 8 != 0) {
        // Pad bits are 0, whatever the row held there.
        auto last = static_cast<unsigned char>(packed[width / 8] &
                                               (0xff00u >> (width % 8)));
        raster_write_bytes(out, &last, 1);
    }
}
