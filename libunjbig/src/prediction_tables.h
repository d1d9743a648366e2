// SPDX-License-Identifier: MIT
// The tables of the differential layers' deterministic prediction: the
// resolution reduction that made each lower layer, and the default
// prediction table derived from it.
#ifndef UNJBIG_LIB_PREDICTION_TABLES_H
#define UNJBIG_LIB_PREDICTION_TABLES_H

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

// The resolution reduction (reduction.h): the low-resolution pixel at
// (i, j) from the 3 x 3 high-resolution pixels around (2i, 2j) and the
// three low-resolution pixels decided before it, (i-1, j-1), (i, j-1) and
// (i-1, j). Indexed by those 12 pixels: bits 11-3 the high-resolution
// ones, rows 2j-1 to 2j+1, each from column 2i-1 to 2i+1 (bit 11 the top
// left one); bits 2-0 the three low-resolution ones in the order named.
bool reduced_pixel(unsigned index);

// Deterministic prediction in a differential layer: where the pixel
// decoded is the only one of its 2 x 2 block not yet known that decides
// the reduction of its low-resolution pixel, a value that would not reduce
// to that pixel cannot be, and the pixel is not coded.
//
// A table per phase (the pixel's place in its block: 0 top left, 1 top
// right, 2 bottom left, 3 bottom right) at the offsets below, entries as
// a private table in a BIE orders them. An entry's index: bits 0-3 the
// low-resolution pixels (i-1, j-1), (i, j-1), (i-1, j), (i, j); from bit 4
// on the high-resolution pixels of the 3 x 3 around (2i, 2j) known before
// the pixel, row by row from the top left. Its value: 0 or 1 the pixel
// predicted, 2 (and 3) not predicted, the pixel coded.
constexpr std::size_t dp_table_entries = 6912;
constexpr std::size_t dp_phase_offset[4] = {0, 256, 768, 2816};
constexpr unsigned dp_not_predicted = 2;

// The default table, used where DPON is set without a private table (and
// with DPLAST on a first BIE, which has no table to keep), derived from
// the reduction. The decoder holds it only as default_dp_lookup (below):
// this is for the tests.
struct dp_table {
    std::uint8_t entry[dp_table_entries];
};
dp_table derive_default_dp_table();

// The same entries laid out for the differential rows' decoder, which
// looks up four at a time, before it knows the row's own pixels: for each
// phase 4096 entries whose index has in bits 0 and 1 the row's own pixels
// x-1 and x-2 (the second unused in phases 0 and 2, whose entries come
// twice), in bits 2 to 5 the pairs of low-resolution pixels of rows j-1
// and j, and from bit 6 on the three pixels of row 2j-1 of the layer
// above and, in phases 2 and 3, of row 2j (in phases 0 and 1 unused: the
// entries come eight times); each group with its left pixel in its top
// bit, as the decoder takes them out of its rows.
constexpr std::size_t dp_lookup_phase_entries = 4096;
constexpr std::size_t dp_lookup_entries = 4 * dp_lookup_phase_entries;
struct dp_lookup {
    std::uint8_t entry[dp_lookup_entries];
};
extern const dp_lookup default_dp_lookup;
void make_dp_lookup(const dp_table& table, dp_lookup& lookup);

// A private table as a BIE sends it (1728 bytes, four 2-bit entries a
// byte, the first in the top bits) into a table of the form above.
void unpack_dp_table(const unsigned char* sent, dp_table& table);

}

#endif
