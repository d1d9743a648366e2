// The marker segments of stripe data, as the full decoder takes them: the
// segments between two stripes' data (ATMOVE, COMMENT, NEWLEN, ABORT), and
// what may come between a stripe's last row and the SDNORM or SDRST that
// ends it. The same in every resolution layer; what a NEWLEN means is the
// stripe driver's (its height is one layer's business or the image's).
#ifndef UNJBIG_SEGMENTS_H
#define UNJBIG_SEGMENTS_H

#include "conversion/plane_decoder/arith_decoder.h"

#include <cstdint>

constexpr int segments_ok = 0;

// An ATMOVE read for a stripe: from its row (counted within the stripe)
// on, the AT pixel is tx pixels left of the pixel decoded (0: its default
// place in the template; at_white_tx: white).
struct at_move {
    std::uint32_t row = 0;
    unsigned tx = 0;
};
// ATMOVEs the full decoder holds for one stripe; more are unimplemented.
constexpr int at_moves_max = 64;

// The place of an AT pixel that is always white: further left than any
// row reaches, where the row decoders read white.
constexpr unsigned at_white_tx = 0xFFFFFFFF;

// What the segments of a layer's stripes set, and the header's bounds on
// them.
struct stripe_marks {
    unsigned max_x_offset = 0; // MX
    unsigned max_y_offset = 0; // MY
    // Moves onto tx 1..fixed_tx land on a pixel of the fixed template;
    // the full decoder then takes the AT pixel as white.
    unsigned fixed_tx = 0;
    bool reset = true;         // the next stripe starts afresh (first, after SDRST)
    at_move moves[at_moves_max];      // of the stripe being decoded
    int move_count = 0;
    at_move next_moves[at_moves_max]; // read for the next stripe
    int next_move_count = 0;
};

// What a NEWLEN does: the stripe driver takes the height or refuses it.
struct newlen_taker {
    int (*take)(void* owner, std::uint32_t height) = nullptr;
    void* owner = nullptr;
};

// The segments between two stripes' data, up to the first byte of the
// next stripe's data (left unread; an 0xFF that begins it stays in
// input.marker_pending). Returns segments_ok, JBG_EAGAIN at the input's
// end, or the full decoder's refusal.
int read_segments(stripe_marks& marks, const newlen_taker& newlen, byte_feed& feed,
                  arith_input& input);

// After a stripe's last row: what the full decoder accepts up to the
// SDNORM or SDRST that ends the stripe, that marker included (marks.reset
// says which). A byte of data there is invalid (the arithmetic decoder has
// read what it reads ahead); 0xFF 0x00 pairs are passed over; a COMMENT or
// a NEWLEN is taken; an ATMOVE counts among the stripe's moves, but its
// rows are done.
int read_stripe_end(stripe_marks& marks, const newlen_taker& newlen, byte_feed& feed,
                    arith_input& input);

// Moves the ATMOVEs read before a stripe to the stripe's own: at its start.
void take_next_moves(stripe_marks& marks);

// The AT pixel's place for row (within the stripe), from tx before it:
// every move of the stripe whose row this is, in the order read (the full
// decoder does not sort them, and takes the last).
inline unsigned at_place(const stripe_marks& marks, std::uint32_t row, unsigned tx)
{
    for (int k = 0; k < marks.move_count; ++k)
        if (marks.moves[k].row == row)
            tx = marks.moves[k].tx;
    return tx;
}

#endif
