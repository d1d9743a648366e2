// Writes one bit plane of the decoded image as PBM.
#include "converter.h"
#include "raster.h"

#include <array>
#include <cstring>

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

void unpack_row(const unsigned char* packed, unsigned long width,
                unsigned char* row)
{
    unsigned long whole = width / 8;
    for (unsigned long b = 0; b < whole; ++b)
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
