// SPDX-License-Identifier: MIT
// Where the reference decoder's handling was measured rather than read,
// the comments say what it does; the tests hold the cases.
#include "planes.h"

#include "bie.h"
#include "lowest_rows.h"
#include "row_form.h"
#include "segments.h"
#include "sizes.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace unjbig_lib {

namespace {

// typical_pixels writes this many bytes past a row's margin.
constexpr std::size_t typical_overrun = 8;

std::uint32_t stripes_of(const unjbig_decoder& d)
{
    unjbig_header now = d.header;
    now.height = d.height;
    return stripe_count(now);
}

std::size_t stride_of(std::uint32_t width)
{
    return size_plus(row_bytes(width), 2 * row_margin);
}

// The sides of a layer as the image's height now stands.
std::uint32_t width_of(const unjbig_decoder& d, unsigned layer)
{
    return layer_width(d.header, layer);
}

std::uint32_t height_of(const unjbig_decoder& d, unsigned layer)
{
    return halved(d.height, d.header.highest_layer - layer);
}

// The lowest layer's three rows and a white one.
std::size_t lowest_bytes(const unjbig_decoder& d)
{
    return size_times(stride_of(width_of(d, 0)), 4);
}

// The last layer's three rows, a white row, and the two rows of what
// typical prediction tells.
std::size_t last_rows_bytes(const unjbig_decoder& d)
{
    return size_plus(size_times(stride_of(width_of(d, d.last_layer)), 6), 2 * typical_overrun);
}

std::size_t whole_layer_bytes(const unjbig_decoder& d, unsigned layer)
{
    return size_times(stride_of(width_of(d, layer)), height_of(d, layer));
}

// Rows of the last layer kept: every row where continuations keep the
// image; for a gray image, a plane whose stripes of the last layer all
// come before the next plane's waits with the whole layer, others with a
// stripe's rows. None otherwise.
std::size_t store_rows(const unjbig_decoder& d)
{
    const bool gray = d.form == UNJBIG_FORM_GRAY8 || d.form == UNJBIG_FORM_GRAY16;
    const bool whole = d.continuations && d.height != UNJBIG_UNKNOWN_HEIGHT;
    // (The gray rows of one plane are merged as they come.)
    if (!whole && (!gray || d.header.planes == 1))
        return 0;
    if (whole || planes_come_whole(d.header))
        return d.height_out;
    const std::uint64_t stripe = std::uint64_t {d.header.stripe_rows} << d.last_layer;
    return static_cast<std::size_t>(std::min<std::uint64_t>(stripe, d.height_out));
}

// What one plane holds beside its record.
std::size_t plane_buffers_bytes(const unjbig_decoder& d, bool keeps_rows)
{
    std::size_t bytes = lowest_bytes(d);
    if (d.last_layer > 0) {
        bytes = size_plus(bytes, last_rows_bytes(d));
        bytes = size_plus(bytes, whole_layer_bytes(d, d.last_layer - 1));
        if (d.last_layer >= 2)
            bytes = size_plus(bytes, whole_layer_bytes(d, d.last_layer - 2));
    }
    if (keeps_rows)
        bytes = size_plus(bytes, size_times(store_rows(d), row_bytes(d.width_out)));
    return bytes;
}

// Whether plane p keeps rows of the last layer: every plane of a gray
// image, and where continuations may follow (each plane's image is then
// the layer below the next BIE's); otherwise only the plane handed out.
bool keeps_rows(const unjbig_decoder& d, unsigned p)
{
    const bool gray = d.form == UNJBIG_FORM_GRAY8 || d.form == UNJBIG_FORM_GRAY16;
    return store_rows(d) > 0 && (gray || d.continuations || p == d.plane_out);
}

unsigned char* layer_row(const unjbig_decoder& d, const plane_state& plane, unsigned layer,
                         std::uint32_t y)
{
    // The layers below the last take turns in two buffers: the one below
    // the last in the first, the one below that in the second.
    unsigned char* rows = plane.layer_rows[(d.last_layer - 1 - layer) & 1];
    return rows + std::size_t {y} * stride_of(width_of(d, layer)) + row_margin;
}

// Every byte of a row is written as it is decoded; its margins must be
// zero (a buffer taken over from a smaller layer two below held that
// layer's pixels there).
void clear_margins(const unjbig_decoder& d, const plane_state& plane, unsigned layer)
{
    static_assert(row_margin == sizeof(std::uint64_t));
    const std::uint64_t white = 0;
    const std::size_t row = row_bytes(width_of(d, layer));
    for (std::uint32_t y = 0; y < height_of(d, layer); ++y) {
        unsigned char* at = layer_row(d, plane, layer, y);
        std::memcpy(at - row_margin, &white, row_margin);
        std::memcpy(at + row, &white, row_margin);
    }
}

// Whether a marker is held from the read position on: the stripe's data
// ends there at the latest, so its rows cannot run out of input.
bool marker_held(unjbig_decoder& d)
{
    held_input& in = d.input;
    const std::uint64_t begin = in.base + in.begin;
    if (d.marker_at != UINT64_MAX && d.marker_at >= begin)
        return true;
    std::size_t i = static_cast<std::size_t>(std::max(d.scanned_to, begin) - in.base);
    while (i + 1 < in.end) {
        const void* ff = std::memchr(in.data + i, marker_escape, in.end - 1 - i);
        if (ff == nullptr) {
            i = in.end - 1;
            break;
        }
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - in.data);
        if (in.data[i + 1] != marker_stuff) {
            d.marker_at = in.base + i;
            d.scanned_to = d.marker_at;
            return true;
        }
        i += 2;
    }
    d.scanned_to = in.base + std::min(i, in.end);
    return false;
}

// Whether the next row of width pixels may be decoded with the input held.
bool input_for_row(unjbig_decoder& d, const plane_state& plane, std::uint32_t width)
{
    if (plane.started && plane.registers.ct < 0)
        return true; // its data ended: zeros come in
    const std::uint64_t bound = row_input_bound(width);
    if (d.input.available() >= bound || marker_held(d))
        return true;
    d.wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX));
    return false;
}

// The arithmetic decoder over the input held, as it stood after the last
// row; started now when it was not.
struct row_input {
    byte_feed feed;
    arith_input input;
    arith_cursor cursor;
};

void open_input(unjbig_decoder& d, plane_state& plane, row_input& r)
{
    r.feed.next = d.input.next();
    r.feed.end = d.input.data + d.input.end;
    r.input.feed = &r.feed;
    if (!plane.started) {
        r.cursor = arith_start(r.feed, r.input);
        plane.started = true;
        return;
    }
    r.cursor.c = plane.registers.c;
    r.cursor.a = plane.registers.a;
    r.cursor.ct = plane.registers.ct;
    arith_take_window(r.cursor, r.feed);
}

void close_input(unjbig_decoder& d, plane_state& plane, const row_input& r)
{
    plane.registers = {r.cursor.c, r.cursor.a, r.cursor.ct};
    d.input.begin = static_cast<std::size_t>(r.cursor.next - d.input.data);
}

// Where the rows of a stripe end: the input from the first byte the
// decoder did not need, an escape it took as the start of a marker given
// back.
void finish_rows(unjbig_decoder& d, plane_state& plane)
{
    if (!plane.started)
        return;
    arith_cursor cursor;
    cursor.c = plane.registers.c;
    cursor.ct = plane.registers.ct;
    cursor.next = d.input.next();
    const unsigned char* unread = arith_unread(cursor);
    if (plane.registers.ct < 0 && !plane.end_read)
        --unread; // the escape of the marker that ended the data
    d.input.begin = static_cast<std::size_t>(unread - d.input.data);
}

// The stripe's rows are done: its end is read next, from where the data
// the rows took ends.
int rows_done(unjbig_decoder& d, plane_state& plane)
{
    if (!plane.rows_finished) {
        finish_rows(d, plane);
        plane.rows_finished = true;
    }
    return stripe_rows_done;
}

// ---------------------------------------------------------------------------
// The lowest layer.

struct row_ring {
    unsigned char* out;
    unsigned char* up1;
    unsigned char* up2;
};

// Row y and the two above it, in the three slots that take turns. (The
// fourth slot stays white.)
row_ring lowest_ring(const unjbig_decoder& d, const plane_state& plane, std::uint32_t y)
{
    const std::size_t stride = stride_of(width_of(d, 0));
    unsigned char* slot[3];
    for (int k = 0; k < 3; ++k)
        slot[k] = plane.lowest_rows + static_cast<std::size_t>(k) * stride + row_margin;
    return {slot[y % 3], slot[(y + 2) % 3], slot[(y + 1) % 3]};
}

unsigned char* lowest_white(const unjbig_decoder& d, const plane_state& plane)
{
    return plane.lowest_rows + 3 * stride_of(width_of(d, 0)) + row_margin;
}

int lowest_stripe(unjbig_decoder& d, unsigned p, std::uint32_t stripe)
{
    plane_state& plane = d.planes[p];
    const unjbig_header& h = d.header;
    const std::uint32_t width = width_of(d, 0);
    const bool two_line = (h.options & UNJBIG_OPTION_LRLTWO) != 0;
    const bool typical_prediction = (h.options & UNJBIG_OPTION_TPBON) != 0;
    if (!plane.stripe_open) {
        // A stripe after SDRST starts as the image does: its rows see white
        // above the stripe (the rows of later stripes see the real ones).
        plane.fresh = false;
        if (plane.marks.reset) {
            std::fill(plane.contexts, plane.contexts + 1024, initial_context_word());
            plane.tx = 0;
            plane.above_not_typical = true;
            plane.marks.reset = false;
            plane.fresh = true;
        }
        take_next_moves(plane.marks);
        plane.stripe_open = true;
    }
    if (plane.awaiting_end && !plane.end_read)
        return stripe_data_ended;
    const std::uint64_t first = std::uint64_t {stripe} * h.stripe_rows;
    const std::size_t bytes = row_bytes(width);
    const unsigned tp_context = two_line ? tp_context_two_line : tp_context_three_line;
    while (!plane.rows_finished && plane.row < h.stripe_rows) {
        const std::uint64_t y = first + plane.row;
        if (y >= height_of(d, 0))
            break;
        if (!input_for_row(d, plane, width))
            return UNJBIG_NEED_INPUT;
        if (int given = give_buffers(d, plane, p); given != UNJBIG_DONE)
            return given;
        row_input r;
        open_input(d, plane, r);
        if (r.cursor.ct < 0 && !plane.end_read) {
            // The data ended. The rest of the stripe comes from zeros, and
            // a NEWLEN after it may end the image inside it: its end and
            // what follows are read first, so that no row past the image's
            // end is decoded.
            close_input(d, plane, r);
            d.input.begin -= 1; // the escape of the marker
            plane.awaiting_end = true;
            return stripe_data_ended;
        }
        const std::uint32_t i = plane.row;
        plane.tx = at_place(plane.marks, i, plane.tx);
        row_ring ring = lowest_ring(d, plane, static_cast<std::uint32_t>(y));
        if (plane.fresh && i < 2) {
            ring.up2 = lowest_white(d, plane);
            if (i == 0)
                ring.up1 = ring.up2;
        }
        bool copy = false;
        if (typical_prediction) {
            unsigned slntp = arith_decide(r.cursor, r.input, plane.contexts[tp_context]);
            plane.above_not_typical = plane.above_not_typical != (slntp == 0);
            copy = !plane.above_not_typical;
        }
        if (copy) {
            std::memcpy(ring.out, ring.up1, bytes);
        } else {
            row_meter meter = meter_row(r.cursor);
            pick_row_decoder(two_line, plane.tx != 0, row_is_flat(d.row_form, plane.flat))(
                r.cursor, r.input, plane.contexts, ring.up2, ring.up1, ring.out, width, plane.tx);
            plane.flat = next_row_flat(meter, r.cursor, width, plane.flat);
        }
        if (r.input.starved)
            return UNJBIG_ERR_TRUNCATED; // (the input held was judged enough: never)
        close_input(d, plane, r);
        ++plane.row;
        if (d.last_layer > 0) {
            std::memcpy(layer_row(d, plane, 0, static_cast<std::uint32_t>(y)), ring.out, bytes);
            continue;
        }
        int delivered = deliver_row(d, p, ring.out, static_cast<std::uint32_t>(y));
        if (delivered != UNJBIG_DONE)
            return delivered;
    }
    return rows_done(d, plane);
}

// ---------------------------------------------------------------------------
// Differential layers.

struct stripe_span {
    std::uint32_t first;    // the stripe's first row in the layer
    std::uint32_t end;      // past its last row
    std::uint32_t low_last; // its last row in the layer below
};

stripe_span span_of(const unjbig_decoder& d, unsigned layer, std::uint64_t stripe)
{
    const std::uint64_t rows = std::uint64_t {d.header.stripe_rows} << layer;
    const std::uint32_t height = height_of(d, layer);
    const std::uint32_t low_height = height_of(d, layer - 1);
    const std::uint64_t first = stripe * rows;
    const std::uint64_t end = std::min<std::uint64_t>(first + rows, height);
    const std::uint64_t low_end = std::min<std::uint64_t>((stripe + 1) * (rows >> 1), low_height);
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end),
            static_cast<std::uint32_t>(low_end - 1)};
}

// Where a row of the layer being decoded is: a layer below the last in its
// buffer; the last layer's rows in three slots that take turns.
unsigned char* row_of(const unjbig_decoder& d, const plane_state& plane, std::uint32_t y)
{
    if (plane.layer < d.last_layer)
        return layer_row(d, plane, plane.layer, y);
    return plane.last_rows + (y % 3) * stride_of(width_of(d, plane.layer)) + row_margin;
}

int differential_stripe(unjbig_decoder& d, unsigned p, std::uint32_t stripe)
{
    plane_state& plane = d.planes[p];
    if (!plane.stripe_open) {
        // A stripe after SDRST starts as the layer does.
        plane.fresh = false;
        if (plane.marks.reset) {
            std::fill(std::begin(plane.contexts), std::end(plane.contexts), initial_context_word());
            plane.tx = 0;
            plane.marks.reset = false;
            plane.fresh = true;
        }
        take_next_moves(plane.marks);
        plane.stripe_open = true;
    }
    const unsigned layer = plane.layer;
    const stripe_span span = span_of(d, layer, stripe);
    differential_row row {};
    row.width = width_of(d, layer);
    row.prediction = d.prediction;
    row.known = plane.known;
    row.told = plane.told;
    const bool typical_prediction = (d.header.options & UNJBIG_OPTION_TPDON) != 0;
    const unsigned below = layer - 1;
    while (!plane.rows_finished && span.first + plane.row < span.end) {
        const std::uint32_t y = span.first + plane.row;
        if (!input_for_row(d, plane, row.width))
            return UNJBIG_NEED_INPUT;
        if (int given = give_buffers(d, plane, p); given != UNJBIG_DONE)
            return given;
        row_input r;
        open_input(d, plane, r);
        plane.tx = at_place(plane.marks, y - span.first, plane.tx);
        const std::uint32_t j = y >> 1;
        row.out = row_of(d, plane, y);
        // Above the stripe: the rows of the one before, or, after SDRST,
        // white, in this layer and in the layer below alike.
        const bool white_above = plane.fresh && y - span.first < 2;
        row.up1 = y >= 1 && !(plane.fresh && y == span.first) ? row_of(d, plane, y - 1) : plane.white;
        row.up2 = y >= 2 && !white_above ? row_of(d, plane, y - 2) : plane.white;
        row.low_above = j >= 1 && !white_above ? layer_row(d, plane, below, j - 1) : plane.white;
        row.low = layer_row(d, plane, below, j);
        row.low_below = layer_row(d, plane, below, std::min(j + 1, span.low_last));
        row.odd = (y & 1) != 0;
        row.tx = plane.tx;
        if (!row.odd) {
            plane.pair_typical =
                typical_prediction &&
                arith_decide(r.cursor, r.input, plane.contexts[tp_context_differential]) == 0;
            if (plane.pair_typical)
                typical_pixels(row.low_above, row.low, row.low_below, row.width, plane.known,
                               plane.told);
        }
        row.typical = plane.pair_typical;
        row.flat = row_is_flat(d.row_form, plane.flat);
        row_meter meter = meter_row(r.cursor);
        decode_differential_row(r.cursor, r.input, plane.contexts, row);
        plane.flat = next_row_flat(meter, r.cursor, row.width, plane.flat);
        if (r.input.starved)
            return UNJBIG_ERR_TRUNCATED; // (the input held was judged enough: never)
        close_input(d, plane, r);
        ++plane.row;
        if (layer == d.last_layer) {
            int delivered = deliver_row(d, p, row.out, y);
            if (delivered != UNJBIG_DONE)
                return delivered;
        }
    }
    return rows_done(d, plane);
}

void start_lowest_layer(const unjbig_decoder& d, plane_state& plane)
{
    const bool two_line = (d.header.options & UNJBIG_OPTION_LRLTWO) != 0;
    plane.layer = 0;
    plane.stripe = 0;
    plane.marks = stripe_marks {};
    plane.marks.max_x_offset = d.header.max_x_offset;
    plane.marks.max_y_offset = d.header.max_y_offset;
    // A move onto a pixel of the fixed template (tx 1-2, or 1-4 with two
    // lines) makes the AT pixel white.
    plane.marks.fixed_tx = two_line ? 4 : 2;
    plane.above_not_typical = true;
    plane.flat = false;
    plane.tx = 0;
}

}

std::size_t planes_bytes(const unjbig_decoder& d)
{
    std::size_t bytes = size_times(sizeof(plane_state), d.header.planes);
    for (unsigned p = 0; p < d.header.planes; ++p)
        bytes = size_plus(bytes, plane_buffers_bytes(d, keeps_rows(d, p)));
    return bytes;
}

int make_planes(unjbig_decoder& d)
{
    d.plane_count = d.header.planes;
    d.planes = allocate_array<plane_state>(d.mem, d.plane_count);
    if (d.planes == nullptr)
        return UNJBIG_ERR_NO_MEMORY;
    for (unsigned p = 0; p < d.plane_count; ++p)
        start_lowest_layer(d, d.planes[p]);
    return UNJBIG_DONE;
}

int give_buffers(unjbig_decoder& d, plane_state& plane, unsigned p)
{
    if (plane.buffer != nullptr)
        return UNJBIG_DONE;
    const bool keeps = keeps_rows(d, p);
    const std::size_t bytes = plane_buffers_bytes(d, keeps);
    auto* at = bytes != SIZE_MAX ? static_cast<unsigned char*>(allocate(d.mem, bytes)) : nullptr;
    if (at == nullptr)
        return d.mem.failure.load() == UNJBIG_ERR_MEMORY_LIMIT ? UNJBIG_ERR_MEMORY_LIMIT
                                                               : UNJBIG_ERR_NO_MEMORY;
    plane.buffer = at;
    plane.buffer_bytes = bytes;
    std::memset(at, 0, lowest_bytes(d));
    plane.lowest_rows = at;
    at += lowest_bytes(d);
    if (d.last_layer > 0) {
        const std::size_t last_stride = stride_of(width_of(d, d.last_layer));
        std::memset(at, 0, last_rows_bytes(d));
        plane.last_rows = at;
        plane.white = at + 3 * last_stride + row_margin;
        plane.known = at + 4 * last_stride + row_margin;
        plane.told = plane.known + last_stride + typical_overrun;
        at += last_rows_bytes(d);
        plane.layer_rows[0] = at;
        at += whole_layer_bytes(d, d.last_layer - 1);
        if (d.last_layer >= 2) {
            plane.layer_rows[1] = at;
            at += whole_layer_bytes(d, d.last_layer - 2);
        }
        if (plane.layer < d.last_layer)
            clear_margins(d, plane, plane.layer);
    }
    if (keeps) {
        plane.store.rows = at;
        plane.store.capacity = store_rows(d);
        plane.store.stride = row_bytes(d.width_out);
    }
    return UNJBIG_DONE;
}

void release_planes(memory& mem, plane_state* planes, unsigned count)
{
    if (planes == nullptr)
        return;
    for (unsigned p = 0; p < count; ++p)
        release(mem, planes[p].buffer, planes[p].buffer_bytes);
    release_array(mem, planes, count);
}

int continue_planes(unjbig_decoder& d, const plane_state* before)
{
    const unsigned below = d.header.lowest_layer - 1;
    const std::size_t bytes = row_bytes(width_of(d, below));
    for (unsigned p = 0; p < d.plane_count; ++p) {
        plane_state& plane = d.planes[p];
        plane.layer = below;
        if (int given = give_buffers(d, plane, p); given != UNJBIG_DONE)
            return given;
        const row_store& kept = before[p].store;
        for (std::uint32_t y = 0; y < height_of(d, below); ++y)
            std::memcpy(layer_row(d, plane, below, y), kept.rows + std::size_t {y} * kept.stride,
                        bytes);
        clear_margins(d, plane, below);
        plane.stripe = stripes_of(d);
        open_layer(d, plane, d.header.lowest_layer);
    }
    return UNJBIG_DONE;
}

void open_layer(unjbig_decoder& d, plane_state& plane, unsigned layer)
{
    plane.layer = layer;
    plane.stripe = 0;
    plane.flat = false;
    // (Without buffers yet, they are cleared as they are given.)
    if (layer < d.last_layer && plane.buffer != nullptr)
        clear_margins(d, plane, layer);
    // The contexts are set as the layer's first stripe starts afresh.
    plane.tx = 0;
    plane.marks.reset = true;
    plane.marks.move_count = 0;
    plane.marks.next_move_count = 0;
    // (In differential layers tx is taken modulo 64 and reaches a pixel
    // only from 3 to 62: the row decoder makes every other place white.)
    plane.marks.fixed_tx = 0;
}

int decode_stripe(unjbig_decoder& d, unsigned p, std::uint32_t stripe)
{
    return d.planes[p].layer == 0 ? lowest_stripe(d, p, stripe) : differential_stripe(d, p, stripe);
}

void close_stripe(unjbig_decoder&, plane_state& plane)
{
    ++plane.stripe;
    plane.stripe_open = false;
    plane.row = 0;
    plane.started = false;
    plane.end_read = false;
    plane.awaiting_end = false;
    plane.stripe_ended = false;
    plane.early_ended = false;
    plane.height_unknown = false;
    plane.rows_finished = false;
}

}
