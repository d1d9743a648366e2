// SPDX-License-Identifier: MIT
// The rows of bit planes decoded apart merged into gray samples: plane 0
// holds the most significant bit, and read as a Gray code each plane's bit
// is taken exclusive-or the binary bit of the plane above it (as JBIG
// encoders of gray images send them).
#ifndef UNJBIG_LIB_MERGE_H
#define UNJBIG_LIB_MERGE_H

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

// Merges row of each of planes (at most 16) planes, width pixels, into
// samples: a byte each when wide is false (at most 8 planes), else a
// uint16_t each in the machine's byte order.
void merge_rows(const unsigned char* const* plane_rows, unsigned planes, std::uint32_t width,
                bool gray_code, bool wide, void* samples);

}

#endif
