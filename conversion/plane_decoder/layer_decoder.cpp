// The layer driver: the lowest layer through the single-layer stripe
// driver, then the stripes of each differential layer, the marker
// segments between them (segments.h), each row through
// differential_rows.h, the rows of the last layer to the receiver.
//
// Where the full decoder's handling was measured rather than read, the
// comments say what it does; tests/progressive_decoder_test.cpp holds the
// cases.
#include "conversion/plane_decoder/layer_decoder.h"

#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"
#include "conversion/plane_decoder/lowest_rows.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr int ok = 0;

std::size_t stride_of(std::uint32_t width)
{
    return row_bytes(width) + 2 * row_margin;
}

// typical_pixels writes this many bytes past a row's margin.
constexpr std::size_t typical_overrun = 8;

// The last layer's three rows and a white row, and the two rows of what
// typical prediction tells.
std::size_t last_rows_bytes(const bih& header, unsigned layer)
{
    std::size_t stride = stride_of(layer_width(header, layer));
    return size_plus(size_times(stride, 6), 2 * typical_overrun);
}

std::size_t whole_layer_bytes(const bih& header, unsigned layer)
{
    return size_times(stride_of(layer_width(header, layer)), layer_height(header, layer));
}

// The lowest layer as an image of its own, for the single-layer driver:
// its size, its stripes, its template. Without VLENGTH, so that it refuses
// any NEWLEN (see refuse_newlen). Without DPON: the private table is read
// before.
bih lowest_layer_header(const bih& header)
{
    bih lowest = header;
    lowest.highest_layer = 0;
    lowest.planes = 1;
    lowest.width = layer_width(header, 0);
    lowest.height = layer_height(header, 0);
    lowest.order = 0;
    lowest.options = header.options & (JBG_LRLTWO | JBG_TPBON);
    return lowest;
}

unsigned char* layer_row(const layer_decoder& d, unsigned layer, std::uint32_t y)
{
    // The layers below the last take turns in two buffers: the one below
    // the last in the first, the one below that in the second.
    unsigned char* rows = d.layer_rows[(d.last_layer - 1 - layer) & 1];
    return rows + std::size_t {y} * stride_of(layer_width(d.header, layer)) + row_margin;
}

bool keep_lowest_row(void* owner, const unsigned char* row, std::uint32_t y)
{
    auto& d = *static_cast<layer_decoder*>(owner);
    std::memcpy(layer_row(d, 0, y), row, d.lowest_row_size);
    return true;
}

// Every byte of a row is written as it is decoded; its margins must be
// zero (a buffer taken over from a smaller layer two below held that
// layer's pixels there).
void clear_margins(const layer_decoder& d, unsigned layer)
{
    static_assert(row_margin == sizeof(std::uint64_t));
    const std::uint64_t white = 0;
    std::size_t row = row_bytes(layer_width(d.header, layer));
    for (std::uint32_t y = 0; y < layer_height(d.header, layer); ++y) {
        unsigned char* at = layer_row(d, layer, y);
        std::memcpy(at - row_margin, &white, row_margin);
        std::memcpy(at + row, &white, row_margin);
    }
}

// The full decoder takes some NEWLENs in progressive images (a new height
// for every layer, the stripes cut short, bytes left over), by rules not
// worked out here; no encoder of the library writes one. Declined.
int refuse_newlen(void*, std::uint32_t)
{
    return JBG_EIMPL;
}

// Where a row of the layer being decoded is: a layer below the last in its
// buffer; the last layer's rows in three slots that take turns.
unsigned char* row_of(const layer_decoder& d, std::uint32_t y)
{
    if (d.layer < d.last_layer)
        return layer_row(d, d.layer, y);
    return d.last_rows + (y % 3) * stride_of(layer_width(d.header, d.layer)) + row_margin;
}

struct stripe_span {
    std::uint32_t first;      // the stripe's first row in the layer
    std::uint32_t end;        // past its last row
    std::uint32_t low_last;   // its last row in the layer below
};

stripe_span span_of(const layer_decoder& d, std::uint64_t stripe)
{
    std::uint64_t rows = std::uint64_t {d.header.stripe_rows} << d.layer;
    std::uint32_t height = layer_height(d.header, d.layer);
    std::uint32_t low_height = layer_height(d.header, d.layer - 1);
    std::uint64_t first = stripe * rows;
    std::uint64_t end = std::min<std::uint64_t>(first + rows, height);
    std::uint64_t low_end = std::min<std::uint64_t>((stripe + 1) * (rows >> 1), low_height);
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end),
            static_cast<std::uint32_t>(low_end - 1)};
}

int decode_stripe(layer_decoder& d, std::uint64_t stripe, byte_feed& feed, arith_input& input)
{
    // A stripe after SDRST starts as the layer does.
    bool fresh = false;
    if (d.marks.reset) {
        std::fill(std::begin(d.contexts), std::end(d.contexts), initial_context_word());
        d.tx = 0;
        d.marks.reset = false;
        fresh = true;
    }
    take_next_moves(d.marks);
    stripe_span span = span_of(d, stripe);
    differential_row row {};
    row.width = layer_width(d.header, d.layer);
    row.prediction = d.prediction;
    row.known = d.known;
    row.told = d.told;
    bool typical_prediction = (d.header.options & JBG_TPDON) != 0;
    unsigned below = d.layer - 1;
    arith_cursor cursor = arith_start(feed, input);
    for (std::uint32_t y = span.first; y < span.end; ++y) {
        d.tx = at_place(d.marks, y - span.first, d.tx);
        std::uint32_t j = y >> 1;
        row.out = row_of(d, y);
        // Above the stripe: the rows of the one before, or, after SDRST,
        // white, in this layer and in the layer below alike.
        bool white_above = fresh && y - span.first < 2;
        row.up1 = y >= 1 && !(fresh && y == span.first) ? row_of(d, y - 1) : d.white;
        row.up2 = y >= 2 && !white_above ? row_of(d, y - 2) : d.white;
        row.low_above = j >= 1 && !white_above ? layer_row(d, below, j - 1) : d.white;
        row.low = layer_row(d, below, j);
        row.low_below = layer_row(d, below, std::min(j + 1, span.low_last));
        row.odd = (y & 1) != 0;
        row.tx = d.tx;
        if (!row.odd) {
            row.typical = typical_prediction &&
                          arith_decide(cursor, input, d.contexts[tp_context_differential]) == 0;
            if (row.typical)
                typical_pixels(row.low_above, row.low, row.low_below, row.width, d.known, d.told);
        }
        row.flat = row_is_flat(d.form, d.flat);
        row_meter meter = meter_row(cursor);
        decode_differential_row(cursor, input, d.contexts, row);
        d.flat = next_row_flat(meter, cursor, row.width, d.flat);
        if (input.starved)
            return JBG_EAGAIN;
        if (d.layer == d.last_layer && !d.receive(d.owner, row.out, y))
            return plane_decoder_stopped;
    }
    feed.next = arith_unread(cursor);
    return read_stripe_end(d.marks, newlen_taker {refuse_newlen, nullptr}, feed, input);
}

int decode_layer(layer_decoder& d, byte_feed& feed)
{
    d.flat = false;
    if (d.layer < d.last_layer)
        clear_margins(d, d.layer);
    std::fill(std::begin(d.contexts), std::end(d.contexts), initial_context_word());
    d.tx = 0;
    d.marks.reset = true;
    d.marks.move_count = 0;
    d.marks.next_move_count = 0;
    arith_input input;
    input.feed = &feed;
    std::uint64_t stripes = stripe_count(d.header);
    for (std::uint64_t stripe = 0; stripe < stripes; ++stripe) {
        int result = read_segments(d.marks, newlen_taker {refuse_newlen, nullptr}, feed, input);
        if (result == ok)
            result = decode_stripe(d, stripe, feed, input);
        if (result != ok)
            return result;
    }
    return ok;
}

}

std::uint32_t layer_width(const bih& header, unsigned layer)
{
    return halved(header.width, header.highest_layer - layer);
}

std::uint32_t layer_height(const bih& header, unsigned layer)
{
    return halved(header.height, header.highest_layer - layer);
}

bool layer_decoder_takes(const bih& header)
{
    // What the full decoder refuses on its face (the library model), and
    // a first BIE that does not start at the lowest layer.
    return header.lowest_layer == 0 && header.highest_layer >= 1 && decoder_might_take(header);
}

unsigned layer_decoder_last_layer(const bih& header, unsigned long max_width,
                                  unsigned long max_height)
{
    // The full decoder stops early only where the order has ILEAVE or
    // SMID.
    if ((header.order & (JBG_ILEAVE | JBG_SMID)) == 0)
        return header.highest_layer;
    for (unsigned layer = header.highest_layer; layer > header.lowest_layer; --layer)
        if ((max_width == 0 || layer_width(header, layer) <= max_width) &&
            (max_height == 0 || layer_height(header, layer) <= max_height))
            return layer;
    return header.lowest_layer;
}

std::size_t layer_decoder_buffer_bytes(const bih& header, unsigned last_layer)
{
    std::size_t bytes = plane_decoder_buffer_bytes(lowest_layer_header(header));
    if (last_layer == 0)
        return bytes;
    // Three rows of the last layer, a white row as wide, and the pixels
    // typical prediction tells in a pair of rows.
    bytes = size_plus(bytes, last_rows_bytes(header, last_layer));
    bytes = size_plus(bytes, whole_layer_bytes(header, last_layer - 1));
    if (last_layer >= 2)
        bytes = size_plus(bytes, whole_layer_bytes(header, last_layer - 2));
    return bytes;
}

void layer_decoder_start(layer_decoder& decoder, const bih& header, unsigned last_layer,
                         unsigned char* buffer, row_receiver receive, void* owner)
{
    decoder.header = header;
    decoder.last_layer = last_layer;
    decoder.buffer = buffer;
    decoder.receive = receive;
    decoder.owner = owner;
    decoder.layer = 0;
    decoder.form = row_form::by_cost;
    decoder.marks = stripe_marks {};
    decoder.marks.max_x_offset = header.max_x_offset;
    decoder.marks.max_y_offset = header.max_y_offset;
    // (Moves to tx 1 and 2 make the AT pixel white in differential
    // layers too, where the row decoders see to it; the lowest layer's
    // driver sets its own.)
    decoder.marks.fixed_tx = 0;
    decoder.lowest_row_size = static_cast<std::uint32_t>(row_bytes(layer_width(header, 0)));
    decoder.prediction = nullptr;
    if ((header.options & JBG_DPON) != 0)
        decoder.prediction = &default_dp_lookup;

    bih lowest = lowest_layer_header(header);
    unsigned char* at = buffer + plane_decoder_buffer_bytes(lowest);
    if (last_layer == 0) {
        plane_decoder_start(decoder.lowest, lowest, buffer, receive, owner);
        return;
    }
    plane_decoder_start(decoder.lowest, lowest, buffer, keep_lowest_row, &decoder);
    // The rows of the layers below the last are cleared as each layer
    // starts; the last layer's rows and the white row here.
    std::size_t last_stride = stride_of(layer_width(header, last_layer));
    std::memset(at, 0, last_rows_bytes(header, last_layer));
    decoder.last_rows = at;
    decoder.white = at + 3 * last_stride + row_margin;
    decoder.known = at + 4 * last_stride + row_margin;
    decoder.told = decoder.known + last_stride + typical_overrun;
    at += last_rows_bytes(header, last_layer);
    decoder.layer_rows[0] = at;
    if (last_layer >= 2)
        decoder.layer_rows[1] = at + whole_layer_bytes(header, last_layer - 1);
}

int layer_decoder_run(layer_decoder& d, byte_feed& feed)
{
    if (has_private_dp_table(d.header)) {
        for (unsigned char& byte : d.sent_table) {
            if (!feed_has_byte(feed))
                return JBG_EAGAIN;
            byte = *feed.next++;
        }
        unpack_dp_table(d.sent_table, d.private_table);
        make_dp_lookup(d.private_table, d.private_prediction);
        d.prediction = &d.private_prediction;
    }
    d.layer = 0;
    d.lowest.form = d.form;
    if (d.last_layer > 0)
        clear_margins(d, 0);
    int result = plane_decoder_run(d.lowest, feed);
    if (result != JBG_EOK)
        return result;
    for (d.layer = 1; d.layer <= d.last_layer; ++d.layer) {
        result = decode_layer(d, feed);
        if (result != ok)
            return result;
    }
    return JBG_EOK;
}
