// Where the full decoder's handling was measured rather than read, the
// comments say what it does; tests/plane_decoder_test.cpp and
// tests/progressive_decoder_test.cpp hold the cases.
#include "conversion/plane_decoder/segments.h"

#include "conversion/header/markers.h"
#include "conversion/library/jbig_kit.h"

#include <cstring>

namespace {

int take_newlen(const newlen_taker& newlen, byte_feed& feed)
{
    std::uint32_t height;
    if (!feed_read_number(feed, 4, height))
        return JBG_EAGAIN;
    return newlen.take(newlen.owner, height);
}

// Reads an ATMOVE into moves (count of them). One read after a stripe's
// rows (kept false) counts among that stripe's moves but moves nothing.
int take_atmove(const stripe_marks& marks, byte_feed& feed, at_move* moves, int& count, bool kept)
{
    std::uint32_t row;
    std::uint32_t offsets;
    if (!feed_read_number(feed, 4, row) || !feed_read_number(feed, 2, offsets))
        return JBG_EAGAIN;
    unsigned tx = offsets >> 8;
    unsigned ty = offsets & 0xff;
    if (tx > marks.max_x_offset || ty > marks.max_y_offset)
        return JBG_EINVAL;
    // The full decoder has no vertical AT moves, nor room for more than
    // at_moves_max moves in a stripe.
    if (ty != 0 || count == at_moves_max)
        return JBG_EIMPL;
    if (tx != 0 && tx <= marks.fixed_tx)
        tx = at_white_tx;
    // (A stripe's rows count below 0xFFFFFFFF: no row reaches that one.)
    moves[count++] = {kept ? row : 0xFFFFFFFF, tx};
    return segments_ok;
}

int skip_comment(byte_feed& feed)
{
    std::uint32_t length;
    if (!feed_read_number(feed, 4, length) || !feed_skip(feed, length))
        return JBG_EAGAIN;
    return segments_ok;
}

// Reads an 0xFF and the code after it, or finds that the next byte is not
// an 0xFF (code -1, nothing read). The 0xFF may have been read already
// (input.marker_pending); a code read stays unread in the feed.
int peek_marker(byte_feed& feed, arith_input& input, int& code)
{
    if (!input.marker_pending) {
        if (!feed_has_byte(feed))
            return JBG_EAGAIN;
        if (*feed.next != 0xFF) {
            code = -1;
            return segments_ok;
        }
        ++feed.next;
        input.marker_pending = true;
    }
    if (!feed_has_byte(feed))
        return JBG_EAGAIN;
    code = *feed.next;
    return segments_ok;
}

void take_code(byte_feed& feed, arith_input& input)
{
    ++feed.next;
    input.marker_pending = false;
}

// A segment that may stand between stripes and after a stripe's rows.
int take_segment(stripe_marks& marks, const newlen_taker& newlen, byte_feed& feed, int code,
                 at_move* moves, int& count, bool kept)
{
    if (code == marker_abort)
        return JBG_EABORT;
    if (code == marker_newlen)
        return take_newlen(newlen, feed);
    if (code == marker_atmove)
        return take_atmove(marks, feed, moves, count, kept);
    if (code == marker_comment)
        return skip_comment(feed);
    return JBG_EMARKER;
}

}

int read_segments(stripe_marks& marks, const newlen_taker& newlen, byte_feed& feed,
                  arith_input& input)
{
    for (;;) {
        int code;
        int result = peek_marker(feed, input, code);
        if (result != segments_ok)
            return result;
        if (code == -1 || code == marker_stuff || code == marker_sdnorm || code == marker_sdrst)
            return segments_ok;
        take_code(feed, input);
        result = take_segment(marks, newlen, feed, code, marks.next_moves, marks.next_move_count,
                              true);
        if (result != segments_ok)
            return result;
    }
}

int read_stripe_end(stripe_marks& marks, const newlen_taker& newlen, byte_feed& feed,
                    arith_input& input)
{
    for (;;) {
        int code;
        int result = peek_marker(feed, input, code);
        if (result != segments_ok)
            return result;
        if (code == -1)
            return JBG_EINVAL;
        take_code(feed, input);
        if (code == marker_sdnorm || code == marker_sdrst) {
            marks.reset = code == marker_sdrst;
            return segments_ok;
        }
        if (code == marker_stuff)
            continue;
        result = take_segment(marks, newlen, feed, code, marks.moves, marks.move_count, false);
        if (result != segments_ok)
            return result;
    }
}

void take_next_moves(stripe_marks& marks)
{
    std::memcpy(marks.moves, marks.next_moves, sizeof marks.moves);
    marks.move_count = marks.next_move_count;
    marks.next_move_count = 0;
}
