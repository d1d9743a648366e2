// The stripe driver of a single-layer plane: the stripes one after the
// other, the marker segments between them (segments.h), the rows of each
// through the row decoders (lowest_rows.h), typical prediction, the rows
// handed to the receiver.
//
// Where the full decoder's handling was measured rather than read, the
// comments say what it does; tests/plane_decoder_test.cpp holds the cases.
#include "conversion/plane_decoder/plane_decoder.h"

#include "conversion/library/decoder_model.h"
#include "conversion/plane_decoder/arith_decoder.h"
#include "conversion/plane_decoder/lowest_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

constexpr int ok = 0;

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
// Marker segments (segments.h): a NEWLEN sets the image's height.

int take_newlen(void* owner, std::uint32_t height)
{
    auto& d = *static_cast<plane_decoder*>(owner);
    // The full decoder refuses a NEWLEN without VLENGTH and one above the
    // height; it takes 0 and then waits for stripes without end. A height
    // below the rows handed out can be taken only where they are kept.
    if (!d.variable_length || height > d.height || height == 0 ||
        (height < d.produced && !d.rows_kept))
        return JBG_EINVAL;
    d.height = height;
    return ok;
}

int read_segments(plane_decoder& d, byte_feed& feed, arith_input& input)
{
    return read_segments(d.marks, newlen_taker {take_newlen, &d}, feed, input);
}

// The stripe's end (segments.h); ended is set when the image is complete
// with this stripe, as the height stands at its end.
int read_stripe_end(plane_decoder& d, byte_feed& feed, arith_input& input, bool& ended)
{
    int result = read_stripe_end(d.marks, newlen_taker {take_newlen, &d}, feed, input);
    ended = result == ok && is_last_stripe(d);
    return result;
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
    if (d.marks.reset) {
        std::fill(std::begin(d.contexts), std::end(d.contexts), initial_context_word());
        d.tx = 0;
        d.above_not_typical = true;
        d.marks.reset = false;
        fresh = true;
    }
    take_next_moves(d.marks);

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
        d.tx = at_place(d.marks, i, d.tx);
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
            row_meter meter = meter_row(cursor);
            pick_row_decoder(d.two_line, d.tx != 0, row_is_flat(d.form, d.flat))(
                cursor, input, d.contexts, ring.up2, ring.up1, ring.out, d.width, d.tx);
            d.flat = next_row_flat(meter, cursor, d.width, d.flat);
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
    decoder.two_line = (header.options & JBG_LRLTWO) != 0;
    decoder.marks.max_x_offset = header.max_x_offset;
    decoder.marks.max_y_offset = header.max_y_offset;
    // A move onto a pixel of the fixed template (tx 1-2, or 1-4 with two
    // lines) makes the AT pixel white in the full decoder, not a copy of
    // that pixel (the two differ once the contexts have learnt).
    decoder.marks.fixed_tx = decoder.two_line ? 4 : 2;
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
