// PGM output: the binary form P5 by default (one byte per sample up to
// maxval 255, two bytes most significant first above), the plain form P2 on
// request.
#include "raster/raster.h"

#include <algorithm>

namespace {

// Samples go out in pieces of this size, from a buffer on the stack.
constexpr std::size_t chunk_bytes = 2048;
constexpr std::size_t plain_line_chars = 70;

bool plain_form(int flag)
{
    return flag != 0;
}

// The writers never ask for another type or maxval; a caller that did
// would get nothing written.
bool valid(unsigned long maxval, int type)
{
    return type == raster_gray_type && maxval != 0 && maxval <= 65535;
}

bool put_plain_row(const byte_sink& out, const gray_pixel* row, unsigned long width)
{
    char line[plain_line_chars + 8];
    std::size_t n = 0;
    for (unsigned long x = 0; x < width; ++x) {
        char sample[8];
        int len = std::snprintf(sample, sizeof sample, "%u",
                                static_cast<unsigned>(row[x].b & 0xffff));
        if (n != 0 && n + 1 + static_cast<std::size_t>(len) > plain_line_chars) {
            line[n++] = '\n';
            if (!out.write(out.owner, line, n))
                return false;
            n = 0;
        }
        if (n != 0)
            line[n++] = ' ';
        for (int i = 0; i < len; ++i)
            line[n++] = sample[i];
    }
    line[n++] = '\n';
    return out.write(out.owner, line, n);
}

}

bool raster_begin_image(const byte_sink& out, unsigned long width,
                        unsigned long height, unsigned long maxval, int type,
                        int flag)
{
    if (!valid(maxval, type))
        return false;
    char header[96];
    int n = std::snprintf(header, sizeof header, "%s\n%lu %lu\n%lu\n",
                          plain_form(flag) ? "P2" : "P5", width, height, maxval);
    return out.write(out.owner, header, static_cast<std::size_t>(n));
}

bool raster_put_image_row(const byte_sink& out, const gray_pixel* row,
                          unsigned long width, unsigned long maxval, int type,
                          int flag)
{
    if (!valid(maxval, type))
        return false;
    if (plain_form(flag))
        return put_plain_row(out, row, width);
    // Narrow and wide samples in loops of their own: the per-pixel branch
    // and bounds check would cost as much as the copy itself.
    unsigned char bytes[chunk_bytes];
    const bool wide = maxval > 255;
    const unsigned long chunk_pixels = wide ? chunk_bytes / 2 : chunk_bytes;
    for (unsigned long x = 0; x < width;) {
        std::size_t n = std::min(chunk_pixels, width - x);
        const gray_pixel* pixels = row + x;
        std::size_t count = n;
        if (wide) {
            for (std::size_t i = 0; i < n; ++i) {
                bytes[2 * i] = static_cast<unsigned char>(pixels[i].b >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(pixels[i].b);
            }
            count = 2 * n;
        } else {
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(pixels[i].b);
        }
        if (!out.write(out.owner, bytes, count))
            return false;
        x += n;
    }
    return true;
}

std::uint64_t raster_image_bytes(unsigned long width, unsigned long height, int planes,
                                 bool plain)
{
    // The header: the magic number, the sizes and maxval with their
    // separators.
    std::uint64_t header = 3 + 20 + 1 + 20 + 1 + 5 + 1;
    std::uint64_t w = width;
    std::uint64_t row;
    if (!plain)
        row = planes <= 1 ? (w + 7) / 8 : w * (planes > 8 ? 2 : 1);
    else // a character and a newline every 70 pixels; up to five digits and a blank
        row = planes <= 1 ? w + w / 70 + 1 : w * (planes > 8 ? 6 : planes > 4 ? 4 : 3) + 1;
    std::uint64_t rows;
    if (__builtin_mul_overflow(row, std::uint64_t {height}, &rows) || rows > UINT64_MAX - header)
        return 0;
    return header + rows;
}
