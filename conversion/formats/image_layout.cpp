/*
 * Checks an image's shape and widens gray samples to the stored depth. scaling_for works out the
 * mask, multiplier and shift once, and the row functions apply them to each pixel's third
 * component.
 */
#include "conversion/formats/image_layout.h"

#include <cstdint>

bool layout_is_valid(const image_layout& layout)
{
    return layout.width >= 1 && layout.height >= 1 && layout.planes >= 1 &&
           layout.planes <= max_image_planes;
}

sample_scaling scaling_for(int planes, int depth)
{
    // copies * planes < depth + planes <= 32: the product stays within
    // 32 bits.
    sample_scaling s;
    s.mask = (std::uint32_t {1} << planes) - 1;
    // Rounded up so the copies fill depth. For planes 3 and depth 8 that is 3 copies, multiplier 1
    // + 8 + 64 = 73 and shift 1: sample 5 gives 365 >> 1 = 182, binary 10110110.
    int copies = (depth + planes - 1) / planes;
    s.multiplier = 0;
    for (int k = 0; k < copies; ++k)
        s.multiplier |= std::uint32_t {1} << (k * planes);
    s.shift = copies * planes - depth;
    return s;
}

void scale_row_to_bytes(const gray_pixel* row, std::uint32_t width, sample_scaling s,
                        std::uint8_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x)
        out[x] = static_cast<std::uint8_t>(scaled_sample(row[x].b, s));
}

void scale_row_to_big_endian(const gray_pixel* row, std::uint32_t width,
                             sample_scaling s, std::uint8_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t v = scaled_sample(row[x].b, s);
        // Widened before doubling, as 2 * x would wrap in 32 bits from x = 2^31.
        out[2 * static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v >> 8);
        out[2 * static_cast<std::size_t>(x) + 1] = static_cast<std::uint8_t>(v);
    }
}

void scale_row_to_words(const gray_pixel* row, std::uint32_t width, sample_scaling s,
                        std::uint16_t* out)
{
    for (std::uint32_t x = 0; x < width; ++x)
        out[x] = static_cast<std::uint16_t>(scaled_sample(row[x].b, s));
}
