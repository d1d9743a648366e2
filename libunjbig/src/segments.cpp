// SPDX-License-Identifier: MIT
// The marker segments, as the reference decoder takes them: those between
// two stripes' data (ATMOVE, COMMENT, NEWLEN, ABORT), and what may come
// between a stripe's last row and the SDNORM or SDRST that ends it. Each
// is read only once it is all held; a comment's body is passed over as it
// comes.
//
// Where the reference's handling was measured rather than read, the
// comments say what it does; the tests hold the cases.
#include "segments.h"

#include "bie.h"

#include <cstring>

namespace unjbig_lib {

namespace {

std::uint32_t number_at(const unsigned char* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Reads an ATMOVE's fields into moves. One read after a stripe's rows
// (kept false) counts among that stripe's moves but moves nothing.
int take_atmove(const stripe_marks& marks, const unsigned char* fields, at_move* moves, int& count,
                bool kept)
{
    const std::uint32_t row = number_at(fields, 4);
    const unsigned tx = fields[4];
    const unsigned ty = fields[5];
    if (tx > marks.max_x_offset || ty > marks.max_y_offset)
        return UNJBIG_ERR_INVALID;
    // No vertical AT moves, nor more than at_moves_max in a stripe.
    if (ty != 0 || count == at_moves_max)
        return UNJBIG_ERR_UNSUPPORTED;
    // (A stripe's rows count below 0xFFFFFFFF: no row reaches that one.)
    moves[count++] = {kept ? row : 0xFFFFFFFF, tx != 0 && tx <= marks.fixed_tx ? at_white_tx : tx};
    return UNJBIG_DONE;
}

// Passes over what is held of a comment's body.
bool pass_comment(unjbig_decoder& d)
{
    held_input& in = d.input;
    const std::uint64_t step = in.available() < d.comment_left ? in.available() : d.comment_left;
    in.begin += static_cast<std::size_t>(step);
    d.comment_left -= step;
    return d.comment_left == 0;
}

// Bytes a segment takes, escape and code included; 0 for one that is not
// a segment of its own here.
std::size_t segment_size(unsigned char code)
{
    switch (code) {
    case marker_newlen:
        return 6;
    case marker_atmove:
        return 8;
    case marker_comment:
        return 6; // and its body
    case marker_abort:
    case marker_sdnorm:
    case marker_sdrst:
    case marker_stuff:
        return 2;
    default:
        return 0;
    }
}

}

int read_segments(unjbig_decoder& d, segments_place place, const segment_target& target)
{
    held_input& in = d.input;
    for (;;) {
        if (d.comment_left > 0 && !pass_comment(d)) {
            d.wanted = 0;
            return UNJBIG_NEED_INPUT;
        }
        if (in.available() == 0) {
            d.wanted = 1;
            return UNJBIG_NEED_INPUT;
        }
        const unsigned char* at = in.next();
        if (at[0] != marker_escape) {
            // Stripe data: where the segments between stripes end; right
            // after a stripe's rows, a byte its decoder should have read.
            return place == segments_place::between_stripes ? UNJBIG_DONE : UNJBIG_ERR_INVALID;
        }
        if (in.available() < 2) {
            d.wanted = 2;
            return UNJBIG_NEED_INPUT;
        }
        const unsigned char code = at[1];
        if (place == segments_place::between_stripes &&
            (code == marker_stuff || code == marker_sdnorm || code == marker_sdrst))
            return UNJBIG_DONE; // the stripe's data (maybe none) starts here
        if (code == marker_abort)
            return UNJBIG_ERR_ABORTED;
        const std::size_t size = segment_size(code);
        if (size == 0)
            return UNJBIG_ERR_MARKER;
        if (in.available() < size) {
            d.wanted = size;
            return UNJBIG_NEED_INPUT;
        }
        int result = UNJBIG_DONE;
        switch (code) {
        case marker_stuff:
            // 0xFF 0x00 pairs after a stripe's rows are passed over.
            break;
        case marker_sdnorm:
        case marker_sdrst:
            in.begin += size;
            target.marks->reset = code == marker_sdrst;
            return UNJBIG_DONE;
        case marker_newlen:
            result = target.take_newlen(target.owner, number_at(at + 2, 4));
            break;
        case marker_atmove:
            if (place == segments_place::between_stripes)
                result = take_atmove(*target.marks, at + 2, target.marks->next_moves,
                                     target.marks->next_move_count, true);
            else
                result = take_atmove(*target.marks, at + 2, target.marks->moves,
                                     target.marks->move_count, false);
            break;
        case marker_comment:
            d.comment_left = number_at(at + 2, 4);
            break;
        default:
            break;
        }
        if (result != UNJBIG_DONE)
            return result;
        in.begin += size;
    }
}

void take_next_moves(stripe_marks& marks)
{
    std::memcpy(marks.moves, marks.next_moves, sizeof marks.moves);
    marks.move_count = marks.next_move_count;
    marks.next_move_count = 0;
}

}
