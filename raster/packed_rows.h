// Packed bi-level rows, as PBM holds them and as the decoders hand them
// out: the leftmost pixel in the top bit of the first byte, 1 black, the
// bits past the width in the last byte not part of the image.
#ifndef RASTER_PACKED_ROWS_H
#define RASTER_PACKED_ROWS_H

#include <cstddef>
#include <cstdint>

// Bytes of a packed row of width pixels: ceil(width / 8).
inline std::size_t row_bytes(std::uint64_t width)
{
    return static_cast<std::size_t>((width >> 3) + ((width & 7) != 0 ? 1 : 0));
}

// The bits of a row's last byte that hold pixels: all eight when the
// width is a multiple of 8.
inline unsigned char last_byte_mask(std::uint64_t width)
{
    return static_cast<unsigned char>(0xff00u >> ((width & 7) != 0 ? width & 7 : 8));
}

#endif
