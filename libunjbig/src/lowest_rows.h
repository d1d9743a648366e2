// SPDX-License-Identifier: MIT
// The rows of the lowest resolution layer (every row of a single-layer
// image): the three-line and two-line templates, the AT pixel where
// ATMOVE puts it, each row's decisions branching or flat.
#ifndef UNJBIG_LIB_LOWEST_ROWS_H
#define UNJBIG_LIB_LOWEST_ROWS_H

#include "arith_decoder.h"

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

// Zero bytes on either side of a row: the contexts read a byte before and
// after the one being decoded.
constexpr std::size_t row_margin = 8;

// The context of the pseudo pixel of typical prediction (SLNTP), which
// shares its state with the pixel context of the same number.
constexpr unsigned tp_context_three_line = 0x0e5;
constexpr unsigned tp_context_two_line = 0x195;

// Decodes one row into out from the two above it (up2 unused with two
// lines), each with row_margin zero bytes around it, the AT pixel tx
// pixels left (0: its default place; left of the row's start: white).
using row_decoder = void (*)(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                             const unsigned char* up2, const unsigned char* up1,
                             unsigned char* out, std::uint32_t width, unsigned tx);

row_decoder pick_row_decoder(bool two_line, bool moved, bool flat);

}

#endif
