// PBM output: the binary form P4 by default, the plain form P1 on request.
#include "layer.h"
#include "raster.h"

#include <cstdint>
#include <cstring>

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

void put_plain_row(std::FILE* out, const unsigned char* row,
                   unsigned long width)
{
    char line[plain_line_pixels + 1];
    unsigned long x = 0;
    do {
        std::size_t n = 0;
        for (; x < width && n < plain_line_pixels; ++x, ++n)
            line[n] = row[x] != 0 ? '1' : '0';
        line[n++] = '\n';
        raster_write_bytes(out, line, n);
    } while (x < width);
}

}

void raster_begin_bitmap(std::FILE* out, unsigned long width,
                         unsigned long height, int flag)
{
    raster_write_text(out, "%s\n%lu %lu\n", plain_form(flag) ? "P1" : "P4",
                      width, height);
}

void raster_put_bitmap_row(std::FILE* out, const unsigned char* row,
                           unsigned long width, int flag)
{
    if (plain_form(flag)) {
        put_plain_row(out, row, width);
        return;
    }
    unsigned char packed[chunk_bytes];
    unsigned long x = 0;
    while (x < width) {
        std::size_t n = 0;
        for (; n < chunk_bytes && width - x >= 8; ++n, x += 8)
            packed[n] = pack_eight(row + x);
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
