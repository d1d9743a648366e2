// SPDX-License-Identifier: MIT
// The resolution reduction that made each lower layer, and the default
// deterministic-prediction table derived from it at compile time: shared
// by prediction_tables.cpp, which keeps only the decoder's lookup, and the
// tests, which compare both with the library (reduction.cpp).
#ifndef UNJBIG_LIB_REDUCTION_H
#define UNJBIG_LIB_REDUCTION_H

#include "prediction_tables.h"

#include <cstdint>

namespace unjbig_lib {

namespace reduction {

// The reduction is a weighted sum of the 12 pixels against a threshold,
// with exceptions that keep thin lines and edges from vanishing. The
// weights: 4 for the pixel at (2i, 2j), 2 for its four neighbours, 1 for
// the corners; -3 for the low-resolution pixels above and to the left,
// -1 for the one above and to the left; black when the sum is 5 or more.
constexpr int reduction_weights[12] = {1, 2, 1, 2, 4, 2, 1, 2, 1, -1, -3, -3};

constexpr bool weighted_sum_says_black(unsigned index)
{
    int sum = 0;
    for (int n = 0; n < 12; ++n)
        sum += reduction_weights[n] * static_cast<int>((index >> (11 - n)) & 1);
    return sum > 4;
}

// Where the reduction is not the weighted sum's: a bit per index, index
// 32k + b in bit b of word k. Confirmed against the library's encoder:
// every index its lower layers reach, in tests/progressive_decoder_test.cpp.
// (30 indices no image reaches, since the three low-resolution pixels come
// from overlapping reductions; of those, the default prediction table
// depends on three, whose entries here are the ones the library's own
// default table implies.)
constexpr std::uint32_t reduction_exceptions[128] = {
    0x01000000, 0xff000000, 0x00670100, 0xeefe0000, 0x00000001, 0xe8000200,
    0x00000000, 0x880002ee, 0xfe510000, 0xee100000, 0x00220001, 0xe8220000,
    0x0020ee10, 0x88022200, 0x00000028, 0x00000000, 0x00000000, 0xfe000000,
    0xeefeff00, 0xee00fe00, 0x04ee0400, 0x88200066, 0x8800e800, 0x80008840,
    0x00000000, 0x00100000, 0xc800ee00, 0x88001000, 0x000000ee, 0x6e000020,
    0x00008808, 0x00000000, 0x00010000, 0xee000100, 0x0044fe71, 0xa8000000,
    0x0048ee10, 0x880800ee, 0x00000040, 0x00000000, 0x00040000, 0xa84100f6,
    0x00600002, 0x00000040, 0x00080808, 0x00300008, 0x00800008, 0x00008000,
    0x00000000, 0x10000000, 0xe844ee10, 0x88000010, 0x00004400, 0x00000040,
    0x00008804, 0x00006e00, 0x002000f6, 0x44000060, 0x0000c821, 0x80772200,
    0x00000008, 0x00000000, 0x00000050, 0x00000000, 0x00000000, 0xfe000000,
    0x00000000, 0x10000000, 0x20eeee00, 0x88110004, 0x000040ee, 0x44000000,
    0x42fe0000, 0xee4c5c55, 0x00000000, 0x8820004c, 0x08006000, 0x882a084a,
    0x00000008, 0x00000008, 0x00010000, 0x10000100, 0x1000fe00, 0x10001000,
    0x00000002, 0x08006000, 0x22008811, 0x8e000800, 0x00000000, 0x0000005c,
    0x22001011, 0x00220200, 0x00000015, 0xce2a0000, 0x00800044, 0x00008000,
    0x00000000, 0x10110000, 0x000024fe, 0x44000000, 0x00086000, 0x00220013,
    0x00000800, 0x00000000, 0x00410000, 0x884a0044, 0x66000021, 0x80002260,
    0x00208070, 0x00a2202a, 0x00000040, 0x00000000, 0x002a3a33, 0x0400003a,
    0x8840ee2a, 0x00440000, 0x0008082c, 0x80000000, 0x0000884c, 0x0000aa4c,
    0x44600022, 0x80000060, 0x8000882c, 0x80008000, 0x0000404c, 0x0080ee00,
    0x000000c4, 0x00000080,
};

constexpr bool reduced(unsigned index)
{
    bool flipped = (reduction_exceptions[index >> 5] >> (index & 31)) & 1;
    return weighted_sum_says_black(index) != flipped;
}

// The pixel of each phase in the 3 x 3 around (2i, 2j), numbered row by
// row from the top left (the pixel at (2i, 2j) is 4): the top left of the
// block, its top right, bottom left, bottom right. The pixels known before
// it are those numbered below it.
constexpr unsigned phase_pixel[4] = {4, 5, 7, 8};

// The default table, derived from the reduction. Over every index of the
// reduction, each phase's entry for the known pixels and the pixel the
// reduction gives learns which value of its pixel can be: a value some
// completion of the unknown pixels reduces to that low-resolution pixel.
// Where exactly one value can be, that value is predicted; where both or
// neither can, the pixel is coded. The tests compare the result with the
// table the library's encoder sends as private table when asked for one
// (its default), entry by entry, and decode streams of each with both
// decoders.
constexpr dp_table derive_dp_table()
{
    bool can_be[dp_table_entries][2] = {};
    for (unsigned index = 0; index < 4096; ++index) {
        unsigned low = (index & 4) >> 2 | (index & 2) | (index & 1) << 2 |
                       static_cast<unsigned>(reduced(index)) << 3;
        for (unsigned phase = 0; phase < 4; ++phase) {
            unsigned entry = low;
            for (unsigned n = 0; n < phase_pixel[phase]; ++n)
                entry |= ((index >> (11 - n)) & 1) << (4 + n);
            unsigned pixel = (index >> (11 - phase_pixel[phase])) & 1;
            can_be[dp_phase_offset[phase] + entry][pixel] = true;
        }
    }
    dp_table table {};
    for (std::size_t e = 0; e < dp_table_entries; ++e)
        table.entry[e] = static_cast<std::uint8_t>(can_be[e][0] == can_be[e][1] ? dp_not_predicted
                                                   : can_be[e][1]               ? 1
                                                                                : 0);
    return table;
}

}

}

#endif
