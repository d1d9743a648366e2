// Byte counts that may overflow, saturating at SIZE_MAX: no ledger ever
// fits that, so "too large to count" and "too large to hold" are one
// answer, and every sum of sizes can be checked in one place.
#ifndef UNJBIG_SIZES_H
#define UNJBIG_SIZES_H

#include <cstddef>
#include <cstdint>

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

#endif
