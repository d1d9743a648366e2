// SPDX-License-Identifier: MIT
// The rows of a differential resolution layer: each pixel from the rows
// above it in its own layer and the pixels of the layer below around it,
// in four phases (its place in the 2 x 2 block of its low-resolution
// pixel); typical prediction (TPDON) and deterministic prediction (DPON)
// spare the pixels they can tell.
//
// The template, as the library numbers its contexts (confirmed by the
// tests against the library's encoder and decoder):
//   bit 0, 1    the row's own pixels x-1, x-2
//   bit 2, 3    row y-1 at x+1, x
//   bit 4       the AT pixel: by default x-1 in row y-1; moved, tx pixels
//               left of x in row y (tx modulo 64; white unless 3 to 62)
//   bit 5       row y-2 at x
//   bit 6, 7    the low-resolution row j = y/2 at a and a-1, where
//               a = (x+1)/2 (the pixel's own for x even, the one right of
//               it for x odd)
//   bit 8, 9    the same in row j+1 (row j again at the last row of a
//               stripe of the layer below, whose next stripe may not have
//               come yet)
//   bit 10, 11  the phase: x odd, y odd.
#ifndef UNJBIG_LIB_DIFFERENTIAL_ROWS_H
#define UNJBIG_LIB_DIFFERENTIAL_ROWS_H

#include "arith_decoder.h"
#include "prediction_tables.h"

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

constexpr unsigned differential_contexts = 4096;

// The context of the pseudo pixel of typical prediction (LNTP) in
// differential layers, which shares its state with the pixel context of
// the same number.
constexpr unsigned tp_context_differential = 0xc3f;

// One row to decode. Every row has row_margin zero bytes on either side
// and zero bits beyond its width.
struct differential_row {
    unsigned char* out;               // row y
    const unsigned char* up1;         // row y-1 (white above the first)
    const unsigned char* up2;         // row y-2
    const unsigned char* low_above;   // the layer below: row j-1 (white above the first)
    const unsigned char* low;         // row j
    const unsigned char* low_below;   // row j+1, or row j at a stripe's end
    std::uint32_t width;
    bool odd;                         // y odd: the lower row of its blocks
    bool typical;                     // typical prediction holds for the row's pair
    const unsigned char* known;       // then: the pixels it tells (typical_pixels)
    const unsigned char* told;        // and their colours
    unsigned tx;                      // the AT pixel, 0 at its default place
    const dp_lookup* prediction;      // null without deterministic prediction
    bool flat;                        // its decisions flat (row_form.h)
};

// Where typical prediction holds for a pair of rows, the pixels it tells
// (set in known) and their colours (set in told): two rows of width pixels
// and 11 bytes more, from the rows j-1, j and j+1 of the layer below
// (read up to 7 bytes past their end: within their margins, as above).
void typical_pixels(const unsigned char* low_above, const unsigned char* low,
                    const unsigned char* low_below, std::uint32_t width, unsigned char* known,
                    unsigned char* told);

// Decodes row's pixels into row.out.
void decode_differential_row(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                             const differential_row& row);

}

#endif
