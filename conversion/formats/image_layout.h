// What the PNG and TIFF encoders share: the shape of the image they are
// given, checked sizes, and the scaling of gray samples to the depth a
// format stores.
#ifndef UNJBIG_IMAGE_LAYOUT_H
#define UNJBIG_IMAGE_LAYOUT_H

#include "conversion/memory/sizes.h"
#include "raster/packed_rows.h"
#include "raster/raster.h"

#include <cstddef>
#include <cstdint>

// planes 1: a bi-level image (or one plane chosen from several), given as
// packed rows. planes 2..16: gray rows, each sample 0 .. 2^planes - 1.
struct image_layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int planes = 1;
};

constexpr int max_image_planes = 16;

// Width and height at least 1, planes 1..16.
bool layout_is_valid(const image_layout& layout);

// Gray samples of planes bits stored in depth bits (depth >= planes): the
// sample's bits repeated from the top as often as the depth takes, so
// that 0 stays 0, the largest sample becomes the largest stored value and
// the top planes bits are the sample itself (stored >> (depth - planes)
// gives it back). Where depth <= 2 * planes that is
// sample << (depth - planes) | sample >> (2 * planes - depth).
struct sample_scaling {
    std::uint32_t mask = 0;       // 2^planes - 1: bits above it are not the sample's
    std::uint32_t multiplier = 1; // 1 + 2^planes + 2^(2 planes) ...: the copies side by side
    int shift = 0;                // what the copies give beyond depth bits
};

sample_scaling scaling_for(int planes, int depth);

inline std::uint32_t scaled_sample(std::uint32_t sample, sample_scaling s)
{
    return ((sample & s.mask) * s.multiplier) >> s.shift;
}

// A gray row scaled to 8-bit samples (planes <= 8).
void scale_row_to_bytes(const gray_pixel* row, std::uint32_t width, sample_scaling s,
                        std::uint8_t* out);
// A gray row scaled to 16-bit samples (planes 9..16), most significant
// byte first.
void scale_row_to_big_endian(const gray_pixel* row, std::uint32_t width,
                             sample_scaling s, std::uint8_t* out);
// The same in the machine's own byte order.
void scale_row_to_words(const gray_pixel* row, std::uint32_t width, sample_scaling s,
                        std::uint16_t* out);

#endif
