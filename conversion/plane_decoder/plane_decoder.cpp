// Decoding a single-layer plane: the marker segments, the stripes, and the
// rows of each stripe through the arithmetic decoder.
//
// Where the full decoder's handling was measured rather than read, the
// comments say what it does; tests/plane_decoder_test.cpp holds the cases.
#include "conversion/plane_decoder/plane_decoder.h"

#include "conversion/header/markers.h"
#include "conversion/library/decoder_model.h"
#include "conversion/plane_decoder/arith_decoder.h"
#include "conversion/plane_decoder/feed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// The context of the pseudo pixel of typical prediction (SLNTP), which
// shares its state with the pixel context of the same number.
constexpr unsigned tp_context_three_line = 0x0e5;
constexpr unsigned tp_context_two_line = 0x195;

// Zero bytes on either side of a row: the contexts read a byte before and
// after the one being decoded.
constexpr std::size_t row_margin = 8;

constexpr int ok = 0;

// A row that took more than this many thousandths of a bit a pixel is
// followed by a row of flat decisions: from about there on, the branches
// on outcomes cost more than they save (bench/planes_loop.cpp measures).
constexpr std::uint64_t flat_row_millibits_per_pixel = 500;

std::uint64_t stripes_of(std::uint32_t height, std::uint32_t stripe_rows)
{
    return (std::uint64_t {height} + stripe_rows - 1) / stripe_rows;
}

// The last of the stripes the image has as its height now stands.
bool is_last_stripe(const plane_decoder& d)
{
    return d.stripe + 1 >= stripes_of(d.height, d.stripe_rows);
}

// ---------------------------------------------------------------------------
// One row of pixels.
//
// Contexts are numbered as the library numbers them (the pseudo pixel of
// typical prediction shares a number with a pixel context):
//   three-line: bits 9-7 row y-2 at x-1..x+1, bits 6-3 row y-1 at x-2..x+1,
//               bit 2 the AT pixel, bits 1-0 row y at x-2, x-1;
//   two-line:   bits 9-5 row y-1 at x-3..x+1, bit 4 the AT pixel,
//               bits 3-0 row y at x-4..x-1.
// The AT pixel's default place is x+2 in row y-1, next to the bits of that
// row: with it there both templates take row y-1 as one run of bits.
//
// The rows above are read a byte at a time into 24-bit windows (the byte
// before, the byte decoded and the byte after), from which each pixel's
// bits are shifted out; row y's own bits are kept in history, newest in
// bit 0.

// The context of pixel j of byte i, given the windows on the rows above
// (see above) and row y before it in history. Inlined, as everything
// below, at any optimisation level: then j is a constant and the shifts
// that take the context apart are too. (The windows stay apart from the
// other locals: held side by side in memory, GCC tests them as one 64-bit
// word and stalls on the two stores.)
template <bool two_line, bool moved>
[[gnu::always_inline]] inline unsigned context_of(std::uint64_t history, std::uint32_t window1,
                                                  std::uint32_t window2, const unsigned char* out,
                                                  std::size_t i, unsigned j, unsigned tx)
{
    unsigned context;
    if (two_line)
        context = (window1 >> (9 - j)) & (moved ? 0x3e0 : 0x3f0);
    else
        context = ((window2 >> (7 - j)) & 0x380) | ((window1 >> (11 - j)) & (moved ? 0x78 : 0x7c));
    context |= static_cast<unsigned>(history & (two_line ? 0xf : 0x3));
    if (moved) {
        unsigned at;
        if (tx <= 64) {
            at = static_cast<unsigned>(history >> (tx - 1)) & 1;
        } else {
            std::uint64_t x = (std::uint64_t {i} << 3) + j;
            at = x >= tx ? (out[(x - tx) >> 3] >> (7 - ((x - tx) & 7))) & 1 : 0;
        }
        context |= at << (two_line ? 4 : 2);
    }
    return context;
}

// The rows' working state: the arithmetic decoder, the pixels of row y so
// far, and, for flat decisions, the shifts the next one starts with.
struct row_state {
    arith_cursor cursor;
    arith_input& input;
    std::uint32_t* contexts;
    std::uint64_t history;
    unsigned shifts;
};

template <bool two_line, bool moved, bool flat>
[[gnu::always_inline]] inline void decode_pixel(row_state& r, std::uint32_t window1,
                                                std::uint32_t window2, const unsigned char* out,
                                                std::size_t i, unsigned j, unsigned tx)
{
    unsigned context = context_of<two_line, moved>(r.history, window1, window2, out, i, j, tx);
    unsigned pixel = flat ? arith_decide_flat(r.cursor, r.input, r.contexts[context], r.shifts)
                          : arith_decide(r.cursor, r.input, r.contexts[context]);
    r.history = r.history << 1 | pixel;
}

template <bool two_line, bool moved, unsigned... j>
[[gnu::always_inline]] inline void decode_byte(row_state& r, std::uint32_t window1,
                                               std::uint32_t window2, const unsigned char* out,
                                               std::size_t i, unsigned tx,
                                               std::integer_sequence<unsigned, j...>)
{
    (decode_pixel<two_line, moved, false>(r, window1, window2, out, i, j, tx), ...);
}

// Eight flat decisions. Each pixel's context differs from the two the next
// pixel may have in the pixel just decided only (bit 0 of the context):
// the words of both, side by side, are read as one before the decision,
// and the decision picks one, so that reading the word does not wait for
// the decision. Where the next context is the one just decided in, its
// word is the one just stored.
struct flat_step {
    unsigned context;
    std::uint32_t word;
};

template <bool two_line, bool moved, unsigned j>
[[gnu::always_inline]] inline void decode_pixel_flat(row_state& r, flat_step& step,
                                                     std::uint32_t window1, std::uint32_t window2,
                                                     const unsigned char* out, std::size_t i,
                                                     unsigned tx)
{
    unsigned next = 0;
    std::uint64_t pair = 0;
    if (j < 7) {
        next = context_of<two_line, moved>(r.history << 1, window1, window2, out, i, j + 1, tx);
        std::memcpy(&pair, &r.contexts[next], sizeof pair);
    }
    std::uint32_t after;
    unsigned pixel =
        arith_decide_flat(r.cursor, r.input, step.word, r.contexts[step.context], after, r.shifts);
    r.history = r.history << 1 | pixel;
    if (j < 7) {
        next |= pixel;
        auto word = static_cast<std::uint32_t>(pair >> (32 * pixel));
        if (next == step.context) [[unlikely]]
            word = after;
        step = {next, word};
    }
}

template <bool two_line, bool moved, unsigned... j>
[[gnu::always_inline]] inline void decode_byte_flat(row_state& r, std::uint32_t window1,
                                                    std::uint32_t window2,
                                                    const unsigned char* out, std::size_t i,
                                                    unsigned tx, std::integer_sequence<unsigned, j...>)
{
    flat_step step;
    step.context = context_of<two_line, moved>(r.history, window1, window2, out, i, 0, tx);
    step.word = r.contexts[step.context];
    (decode_pixel_flat<two_line, moved, j>(r, step, window1, window2, out, i, tx), ...);
}

// Eight pixels of colour in the context of word, when that colour is its
// MPS and A stays at or above 0x8000: eight decisions with no
// renormalisation, which change nothing but A.
template <unsigned colour>
[[gnu::always_inline]] inline bool take_run(row_state& r, std::uint32_t word, unsigned char& out)
{
    std::uint32_t run = 8 * (word & 0xffff);
    if ((word >> word_mps_shift) != colour || r.cursor.a < 0x8000 ||
        r.cursor.a < run + 0x8000 || (r.cursor.c >> 48) >= r.cursor.a - run)
        return false;
    r.cursor.a -= run;
    constexpr unsigned char pixels = colour != 0 ? 0xff : 0;
    r.history = r.history << 8 | pixels;
    out = pixels;
    return true;
}

template <bool two_line, bool moved, bool flat>
void decode_row(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                const unsigned char* up2, const unsigned char* up1, unsigned char* out,
                std::uint32_t width, unsigned tx)
{
    row_state r {cursor, input, contexts, 0, flat ? arith_pending_shifts(cursor) : 0};
    // The byte before the first is a margin of zeros.
    std::uint32_t window1 = up1[0];
    std::uint32_t window2 = two_line ? 0 : up2[0];
    // Row bits whose pixels enter the eight contexts of a byte: when all
    // are white, and so is the AT pixel, every context of the byte is 0;
    // when all are black, every context is all ones.
    constexpr std::uint32_t run_mask1 = two_line ? 0x7ffc0 : 0x3ffc0;
    constexpr std::uint32_t run_mask2 = 0x1ff80;
    constexpr unsigned black_context = 0x3ff;
    std::uint64_t run_history = two_line ? 0xf : 0x3;
    bool runs = true;
    if (moved) {
        if (tx > 64) {
            runs = false;
        } else {
            std::uint64_t upto = tx == 64 ? ~std::uint64_t {0} : (std::uint64_t {1} << tx) - 1;
            std::uint64_t below = tx > 8 ? (std::uint64_t {1} << (tx - 8)) - 1 : 0;
            run_history |= upto & ~below;
        }
    }
    std::size_t bytes = width >> 3;
    unsigned rest = width & 7;
    for (std::size_t i = 0; i <= bytes; ++i) {
        unsigned count = i < bytes ? 8 : rest;
        if (count == 0)
            break;
        window1 = (window1 << 8 | up1[i + 1]) & 0xffffff;
        if (!two_line)
            window2 = (window2 << 8 | up2[i + 1]) & 0xffffff;
        if (count == 8 && runs) {
            std::uint32_t bits1 = window1 & run_mask1;
            if (bits1 == 0 && (two_line || (window2 & run_mask2) == 0) &&
                (r.history & run_history) == 0) {
                if (take_run<0>(r, contexts[0], out[i]))
                    continue;
            } else if (bits1 == run_mask1 && (two_line || (window2 & run_mask2) == run_mask2) &&
                       (r.history & run_history) == run_history) {
                if (take_run<1>(r, contexts[black_context], out[i]))
                    continue;
            }
        }
        if (count == 8) {
            if (flat)
                decode_byte_flat<two_line, moved>(r, window1, window2, out, i, tx,
                                                  std::make_integer_sequence<unsigned, 8> {});
            else
                decode_byte<two_line, moved>(r, window1, window2, out, i, tx,
                                             std::make_integer_sequence<unsigned, 8> {});
        } else {
            for (unsigned j = 0; j < count; ++j)
                decode_pixel<two_line, moved, flat>(r, window1, window2, out, i, j, tx);
        }
        out[i] = static_cast<unsigned char>(r.history << (8 - count));
    }
    cursor = r.cursor;
}

using row_decoder = void (*)(arith_cursor&, arith_input&, std::uint32_t*, const unsigned char*,
                             const unsigned char*, unsigned char*, std::uint32_t, unsigned);

row_decoder pick_row_decoder(bool two_line, bool moved, bool flat)
{
    if (flat) {
        if (two_line)
            return moved ? decode_row<true, true, true> : decode_row<true, false, true>;
        return moved ? decode_row<false, true, true> : decode_row<false, false, true>;
    }
    if (two_line)
        return moved ? decode_row<true, true, false> : decode_row<true, false, false>;
    return moved ? decode_row<false, true, false> : decode_row<false, false, false>;
}

// ---------------------------------------------------------------------------
// Marker segments.

int take_newlen(plane_decoder& d, byte_feed& feed)
{
    std::uint32_t height;
    if (!feed_read_number(feed, 4, height))
        return JBG_EAGAIN;
    // The full decoder refuses a NEWLEN without VLENGTH and one above the
    // height; it takes 0 and then waits for stripes without end. A height
    // below the rows handed out can be taken only where they are kept.
    if (!d.variable_length || height > d.height || height == 0 ||
        (height < d.produced && !d.rows_kept))
        return JBG_EINVAL;
    d.height = height;
    return ok;
}

// Reads an ATMOVE into moves (count of them). One read after a stripe's
// rows (kept false) counts among that stripe's moves but moves nothing.
int take_atmove(const plane_decoder& d, byte_feed& feed, at_move* moves, int& count, bool kept)
{
    std::uint32_t row;
    std::uint32_t offsets;
    if (!feed_read_number(feed, 4, row) || !feed_read_number(feed, 2, offsets))
        return JBG_EAGAIN;
    unsigned tx = offsets >> 8;
    unsigned ty = offsets & 0xff;
    if (tx > d.max_x_offset || ty > d.max_y_offset)
        return JBG_EINVAL;
    // The full decoder has no vertical AT moves, nor room for more than
    // at_moves_max moves in a stripe. A move onto a pixel of the fixed
    // template (tx 1-2, or 1-4 with two lines) it takes, but decodes
    // differently from that pixel as AT pixel, except at the very start:
    // not matched here.
    if (ty != 0 || count == at_moves_max || (kept && tx != 0 && tx < (d.two_line ? 5u : 3u)))
        return JBG_EIMPL;
    // (A stripe's rows count below 0xFFFFFFFF: no row reaches that one.)
    moves[count++] = {kept ? row : 0xFFFFFFFF, tx};
    return ok;
}

int skip_comment(byte_feed& feed)
{
    std::uint32_t length;
    if (!feed_read_number(feed, 4, length) || !feed_skip(feed, length))
        return JBG_EAGAIN;
    return ok;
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
            return ok;
        }
        ++feed.next;
        input.marker_pending = true;
    }
    if (!feed_has_byte(feed))
        return JBG_EAGAIN;
    code = *feed.next;
    return ok;
}

void take_code(byte_feed& feed, arith_input& input)
{
    ++feed.next;
    input.marker_pending = false;
}

// The marker segments between two stripes' data, up to the first byte of
// the next stripe's data (left unread; an 0xFF that begins it stays in
// input.marker_pending).
int read_segments(plane_decoder& d, byte_feed& feed, arith_input& input)
{
    for (;;) {
        int code;
        int result = peek_marker(feed, input, code);
        if (result != ok)
            return result;
        if (code == -1 || code == marker_stuff || code == marker_sdnorm || code == marker_sdrst)
            return ok;
        take_code(feed, input);
        if (code == marker_abort)
            return JBG_EABORT;
        if (code == marker_newlen)
            result = take_newlen(d, feed);
        else if (code == marker_atmove)
            result = take_atmove(d, feed, d.next_moves, d.next_move_count, true);
        else if (code == marker_comment)
            result = skip_comment(feed);
        else
            result = JBG_EMARKER;
        if (result != ok)
            return result;
    }
}

// After a stripe's last row: what the full decoder accepts up to the
// SDNORM or SDRST that ends the stripe. A byte of data there is invalid
// (the arithmetic decoder has read what it reads ahead); 0xFF 0x00 pairs
// are passed over; a COMMENT or a NEWLEN is taken; an ATMOVE counts among
// the stripe's moves, but its rows are done. Sets ended when the image is
// complete with this stripe, as the height stands at its end.
int read_stripe_end(plane_decoder& d, byte_feed& feed, arith_input& input, bool& ended)
{
    for (;;) {
        int code;
        int result = peek_marker(feed, input, code);
        if (result != ok)
            return result;
        if (code == -1)
            return JBG_EINVAL;
        take_code(feed, input);
        if (code == marker_sdnorm || code == marker_sdrst) {
            d.reset = code == marker_sdrst;
            ended = is_last_stripe(d);
            return ok;
        }
        if (code == marker_stuff)
            continue;
        if (code == marker_abort)
            return JBG_EABORT;
        if (code == marker_newlen)
            result = take_newlen(d, feed);
        else if (code == marker_comment)
            result = skip_comment(feed);
        else if (code == marker_atmove)
            result = take_atmove(d, feed, d.moves, d.move_count, false);
        else
            result = JBG_EMARKER;
        if (result != ok)
            return result;
    }
}

bool height_unknown(const plane_decoder& d)
{
    return d.variable_length && d.height == 0xFFFFFFFF;
}

// A fax stream of unknown length whose one stripe spans the whole height
// (L0 = YD = 0xFFFFFFFF): its data ends early, and the SDNORM that ends it
// is followed by the NEWLEN that gives the page's length, then an empty
// stripe. The segments after the SDNORM are read before the rest of the
// stripe is decoded from zeros, as the line decoder, the reference for
// such streams, reads them: after a NEWLEN the stripe's rows stop at the
// new height, and the image ends with the next stripe end, which a stream
// cut short lacks. Where the input ends before any NEWLEN, the stripe goes
// on from zeros as before, up to the caller's limit.
int read_newlen_after_last_stripe(plane_decoder& d, byte_feed& feed, arith_input& input,
                                  bool& ended)
{
    int result = read_segments(d, feed, input);
    if (result != ok && result != JBG_EAGAIN)
        return result;
    // After a cut, the next read of segments finds the end of the input.
    d.segments_read = result == ok;
    ended = height_unknown(d) && !d.segments_read;
    return ok;
}

// ---------------------------------------------------------------------------
// A stripe.

struct row_ring {
    unsigned char* out;
    unsigned char* up1;
    unsigned char* up2;
};

// Row y and the two above it, in the three slots of the buffer that take
// turns. (The fourth slot stays white.)
row_ring rows_of(plane_decoder& d, std::uint32_t y)
{
    unsigned char* slot[3];
    for (int k = 0; k < 3; ++k)
        slot[k] = d.buffer + static_cast<std::size_t>(k) * d.row_stride + row_margin;
    return {slot[y % 3], slot[(y + 2) % 3], slot[(y + 1) % 3]};
}

int decode_stripe(plane_decoder& d, byte_feed& feed, arith_input& input, bool& ended)
{
    // A stripe after SDRST starts as the image does: its rows see white
    // above the stripe (the rows of later stripes see the real ones).
    bool fresh = false;
    if (d.reset) {
        std::fill(std::begin(d.contexts), std::end(d.contexts), initial_context_word());
        d.tx = 0;
        d.above_not_typical = true;
        d.reset = false;
        fresh = true;
    }
    std::memcpy(d.moves, d.next_moves, sizeof d.moves);
    d.move_count = d.next_move_count;
    d.next_move_count = 0;

    std::uint64_t first = d.stripe * d.stripe_rows;
    std::size_t stride = row_bytes(d.width);
    unsigned tp_context = d.two_line ? tp_context_two_line : tp_context_three_line;
    arith_cursor cursor;
    bool started = false;
    bool end_read = false;
    for (std::uint32_t i = 0; i < d.stripe_rows; ++i) {
        std::uint64_t y = first + i;
        if (y >= d.height)
            break;
        if (!started) {
            cursor = arith_start(feed, input);
            started = true;
        }
        if (cursor.ct < 0 && !input.starved && !end_read) {
            // The data ended. The rest of the stripe comes from zeros, and
            // a NEWLEN after it may end the image inside it: read up to the
            // next stripe's data now, so that no row past the image's end
            // is handed out.
            feed.next = arith_unread(cursor);
            int result = read_stripe_end(d, feed, input, ended);
            if (result == ok && ended && height_unknown(d))
                result = read_newlen_after_last_stripe(d, feed, input, ended);
            else if (result == ok && !ended) {
                result = read_segments(d, feed, input);
                d.segments_read = true;
            }
            if (result != ok)
                return result;
            arith_take_window(cursor, feed);
            end_read = true;
            if (y >= d.height)
                break;
        }
        // Every move of the stripe whose row this is, in the order read:
        // the full decoder does not sort them, and takes the last.
        for (int k = 0; k < d.move_count; ++k)
            if (d.moves[k].row == i)
                d.tx = d.moves[k].tx;
        row_ring ring = rows_of(d, static_cast<std::uint32_t>(y));
        if (fresh && i < 2) {
            ring.up2 = d.buffer + 3 * d.row_stride + row_margin;
            if (i == 0)
                ring.up1 = ring.up2;
        }
        bool copy = false;
        if (d.typical_prediction) {
            unsigned slntp = arith_decide(cursor, input, d.contexts[tp_context]);
            d.above_not_typical = d.above_not_typical != (slntp == 0);
            copy = !d.above_not_typical;
        }
        if (copy) {
            std::memcpy(ring.out, ring.up1, stride);
        } else {
            const unsigned char* row_start = arith_unread(cursor);
            const unsigned char* window_end = cursor.end;
            bool flat = d.form == row_form::flat || (d.form == row_form::by_cost && d.flat);
            pick_row_decoder(d.two_line, d.tx != 0, flat)(cursor, input, d.contexts, ring.up2,
                                                          ring.up1, ring.out, d.width, d.tx);
            // The bytes the row took, when its data seems to have come
            // from one window and has not ended; otherwise the form stays.
            // (No product overflows: the bytes are in memory.)
            const unsigned char* row_end = arith_unread(cursor);
            if (cursor.end == window_end && cursor.ct >= 0 && row_end >= row_start) {
                auto bytes = static_cast<std::uint64_t>(row_end - row_start);
                d.flat = bytes * 8000 > flat_row_millibits_per_pixel * d.width;
            }
        }
        if (input.starved)
            return JBG_EAGAIN;
        if (!d.receive(d.owner, ring.out, static_cast<std::uint32_t>(y)))
            return plane_decoder_stopped;
        d.produced = static_cast<std::uint32_t>(y + 1);
    }
    if (started)
        feed.next = arith_unread(cursor);
    if (end_read)
        return ok;
    return read_stripe_end(d, feed, input, ended);
}

}

bool plane_decoder_takes(const bih& header)
{
    // As the full decoder's verdicts on headers were measured: it refuses
    // a zero width, height, stripe height or plane count, MX above 127,
    // reserved bits and the order bytes it rejects. It takes any MY
    // (and refuses only ATMOVEs that use it). YD = 0xFFFFFFFF, a stream
    // of unknown length, it cannot hold; this decoder takes it.
    return header.lowest_layer == 0 && header.highest_layer == 0 && header.planes >= 1 &&
           header.reserved == 0 && header.width >= 1 && header.height >= 1 &&
           header.stripe_rows >= 1 && header.max_x_offset <= 127 &&
           (header.order & reserved_order_bits) == 0 &&
           (header.options & reserved_option_bits) == 0 && !decoder_rejects_order(header.order);
}

std::size_t plane_decoder_buffer_bytes(const bih& header)
{
    std::size_t row = row_bytes(header.width);
    if (row > (SIZE_MAX - 2 * row_margin) / 4)
        return SIZE_MAX;
    return 4 * (row + 2 * row_margin);
}

void plane_decoder_start(plane_decoder& decoder, const bih& header, unsigned char* buffer,
                         row_receiver receive, void* owner)
{
    decoder = plane_decoder {};
    decoder.width = header.width;
    decoder.height = header.height;
    decoder.stripe_rows = header.stripe_rows;
    decoder.max_x_offset = header.max_x_offset;
    decoder.max_y_offset = header.max_y_offset;
    decoder.two_line = (header.options & JBG_LRLTWO) != 0;
    decoder.typical_prediction = (header.options & JBG_TPBON) != 0;
    decoder.variable_length = (header.options & JBG_VLENGTH) != 0;
    decoder.private_table = has_private_dp_table(header);
    decoder.buffer = buffer;
    decoder.row_stride = row_bytes(header.width) + 2 * row_margin;
    decoder.receive = receive;
    decoder.owner = owner;
    std::memset(buffer, 0, plane_decoder_buffer_bytes(header));
}

int plane_decoder_run(plane_decoder& d, byte_feed& feed)
{
    arith_input input;
    input.feed = &feed;
    if (d.private_table) {
        // Of no use without lower resolution layers.
        if (!feed_skip(feed, private_dp_table_size))
            return JBG_EAGAIN;
        d.private_table = false;
    }
    for (;;) {
        if (!d.segments_read) {
            int result = read_segments(d, feed, input);
            if (result != ok)
                return result;
        }
        d.segments_read = false;
        bool ended = false;
        int result = decode_stripe(d, feed, input, ended);
        if (result != ok)
            return result;
        if (ended)
            return JBG_EOK;
        ++d.stripe;
    }
}

std::uint32_t plane_decoder_height(const plane_decoder& decoder)
{
    return decoder.height;
}
