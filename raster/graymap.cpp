// PGM output: the binary form P5 by default (one byte per sample up to
// maxval 255, two bytes most significant first above), the plain form P2 on
// request.
#include "layer.h"
#include "raster.h"

#include <algorithm>

namespace {

constexpr std::size_t chunk_bytes = 8192;
constexpr std::size_t plain_line_chars = 70;

bool plain_form(int flag)
{
    return flag != 0 || raster_layer.plain;
}

void check_maxval(unsigned long maxval, int type)
{
    if (type != raster_gray_type)
        raster_fatal("unsupported image type 0x%x", static_cast<unsigned>(type));
    if (maxval == 0 || maxval > 65535)
        raster_fatal("a PGM maxval must lie between 1 and 65535, not %lu",
                     maxval);
}

void put_plain_row(std::FILE* out, const gray_pixel* row, unsigned long width)
{
    char line[plain_line_chars + 8];
    std::size_t n = 0;
    for (unsigned long x = 0; x < width; ++x) {
        char sample[8];
        int len = std::snprintf(sample, sizeof sample, "%u",
                                static_cast<unsigned>(row[x].b & 0xffff));
        if (n != 0 && n + 1 + static_cast<std::size_t>(len) > plain_line_chars) {
            line[n++] = '\n';
            raster_write_bytes(out, line, n);
            n = 0;
        }
        if (n != 0)
            line[n++] = ' ';
        for (int i = 0; i < len; ++i)
            line[n++] = sample[i];
    }
    line[n++] = '\n';
    raster_write_bytes(out, line, n);
}

}

void raster_begin_image(std::FILE* out, unsigned long width,
                        unsigned long height, unsigned long maxval, int type,
                        int flag)
{
    check_maxval(maxval, type);
    raster_prepare_output(out);
    raster_write_text(out, "%s\n%lu %lu\n%lu\n", plain_form(flag) ? "P2" : "P5",
                      width, height, maxval);
}

void raster_put_image_row(std::FILE* out, const gray_pixel* row,
                          unsigned long width, unsigned long maxval, int type,
                          int flag)
{
    check_maxval(maxval, type);
    if (plain_form(flag)) {
        put_plain_row(out, row, width);
        return;
    }
    // Narrow and wide samples in loops of their own: the per-pixel branch
    // and bounds check would cost as much as the copy itself.
    unsigned char bytes[chunk_bytes];
    const bool wide = maxval > 255;
    const unsigned long chunk_pixels = wide ? chunk_bytes / 2 : chunk_bytes;
    for (unsigned long x = 0; x < width;) {
        std::size_t n = std::min(chunk_pixels, width - x);
        const gray_pixel* pixels = row + x;
        if (wide) {
            for (std::size_t i = 0; i < n; ++i) {
                bytes[2 * i] = static_cast<unsigned char>(pixels[i].b >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(pixels[i].b);
            }
            raster_write_bytes(out, bytes, 2 * n);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(pixels[i].b);
            raster_write_bytes(out, bytes, n);
        }
        x += n;
    }
}
