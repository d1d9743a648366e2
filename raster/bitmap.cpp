// PBM output: the binary form P4 by default, the plain form P1 on request.
#include "raster/packed_rows.h"
#include "raster/raster.h"

#include <cstdio>

namespace {

constexpr unsigned long plain_line_pixels = 70; // plain PBM lines stay short

bool plain_form(int flag)
{
    return flag != 0;
}

}

bool raster_begin_bitmap(const byte_sink& out, unsigned long width,
                         unsigned long height, int flag)
{
    char header[64];
    int n = std::snprintf(header, sizeof header, "%s\n%lu %lu\n",
                          plain_form(flag) ? "P1" : "P4", width, height);
    return out.write(out.owner, header, static_cast<std::size_t>(n));
}

bool raster_put_packed_bitmap_row(const byte_sink& out, const unsigned char* packed,
                                  unsigned long width, int flag)
{
    if (plain_form(flag)) {
        // '0' and '1', lines kept short.
        char line[plain_line_pixels + 1];
        unsigned long x = 0;
        do {
            std::size_t n = 0;
            for (; x < width && n < plain_line_pixels; ++x, ++n)
                line[n] = ((packed[x / 8] >> (7 - x % 8)) & 1) != 0 ? '1' : '0';
            line[n++] = '\n';
            if (!out.write(out.owner, line, n))
                return false;
        } while (x < width);
        return true;
    }
    if (!out.write(out.owner, packed, width / 8))
        return false;
    if (width % 8 == 0)
        return true;
    // Pad bits are 0, whatever the row held there.
    auto last = static_cast<unsigned char>(packed[width / 8] & last_byte_mask(width));
    return out.write(out.owner, &last, 1);
}
