// SPDX-License-Identifier: MIT
// Reading the marker segments that stand between stripes' data, and those
// after a stripe's last row up to the SDNORM or SDRST that ends it. The
// same in every resolution layer; what a NEWLEN means is the driver's.
#ifndef UNJBIG_LIB_SEGMENTS_H
#define UNJBIG_LIB_SEGMENTS_H

#include "decoder.h"

#include <cstdint>

namespace unjbig_lib {

enum class segments_place {
    between_stripes, // up to the first byte of the next stripe's data, left unread
    stripe_end,      // after a stripe's rows, up to and with its SDNORM or SDRST
};

// Where the segments go: the ATMOVEs into marks (of the stripe ahead, or
// of the stripe ending), a NEWLEN to take_newlen, which gives UNJBIG_DONE
// or why the height is refused.
struct segment_target {
    stripe_marks* marks = nullptr;
    int (*take_newlen)(void* owner, std::uint32_t height) = nullptr;
    void* owner = nullptr;
};

// Reads held segments one by one, each taken only once it is all held.
// UNJBIG_DONE where they end (after a stripe's end, marks->reset says
// whether it was SDRST), UNJBIG_NEED_INPUT when the held bytes end first,
// or why they are refused.
int read_segments(unjbig_decoder& d, segments_place place, const segment_target& target);

// Moves the ATMOVEs read before a stripe to the stripe's own: at its start.
void take_next_moves(stripe_marks& marks);

// The AT pixel's place for row (within the stripe), from tx before it:
// every move of the stripe whose row this is, in the order read (the
// reference does not sort them, and takes the last).
inline unsigned at_place(const stripe_marks& marks, std::uint32_t row, unsigned tx)
{
    for (int k = 0; k < marks.move_count; ++k)
        if (marks.moves[k].row == row)
            tx = marks.moves[k].tx;
    return tx;
}

}

#endif
