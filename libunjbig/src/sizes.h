// SPDX-License-Identifier: MIT
// Sizes that may overflow, and the sides and rows of an image: every sum
// of sizes is checked here, saturating at SIZE_MAX (no allocator ever
// grants that, so "too large to count" and "too large to hold" are one
// answer).
#ifndef UNJBIG_LIB_SIZES_H
#define UNJBIG_LIB_SIZES_H

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

inline std::size_t size_plus(std::size_t a, std::size_t b)
{
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

inline std::size_t size_times(std::size_t a, std::size_t b)
{
    std::size_t product;
    return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

// Bytes of a packed row of width pixels: ceil(width / 8). Rows are packed
// as PBM holds them: the leftmost pixel in the top bit, 1 black.
inline std::size_t row_bytes(std::uint64_t width)
{
    return static_cast<std::size_t>((width >> 3) + ((width & 7) != 0 ? 1 : 0));
}

// ceil(size / 2^doublings), for any count of doublings: a side of a lower
// resolution layer.
inline std::uint32_t halved(std::uint32_t size, unsigned doublings)
{
    // 2^32 and more: any side of at least one pixel halves to one.
    if (doublings >= 32)
        return size != 0 ? 1 : 0;
    std::uint32_t reduced = size >> doublings;
    return (size & ((std::uint32_t {1} << doublings) - 1)) != 0 ? reduced + 1 : reduced;
}

}

#endif
