// SPDX-License-Identifier: MIT
// The driver: the header, a private DP table, then the stripe data
// entities in the order of the BIE, each decoded by the plane whose stripe
// it is (planes.h), with the marker segments between them; the rows of the
// last layer handed out as they are final.
//
// Where the reference decoder's handling was measured rather than read,
// the comments say what it does; the tests hold the cases.
#include "decoder.h"

#include "merge.h"
#include "parallel.h"
#include "planes.h"
#include "segments.h"
#include "sizes.h"

#include <algorithm>
#include <cstring>

namespace unjbig_lib {

namespace {

int fail(unjbig_decoder& d, int error)
{
    d.error = error;
    d.at = phase::failed;
    return error;
}

// The error of an allocation that failed.
int out_of_memory(unjbig_decoder& d)
{
    int why = d.mem.failure.load();
    return fail(d, why == UNJBIG_ERR_MEMORY_LIMIT ? why : UNJBIG_ERR_NO_MEMORY);
}

bool single_plane_image(const unjbig_decoder& d)
{
    return d.header.planes == 1 && d.header.highest_layer == 0;
}

// Stripes of every layer as the image's height stands.
std::uint32_t stripes_now(const unjbig_decoder& d)
{
    unjbig_header now = d.header;
    now.height = d.height;
    return stripe_count(now);
}

// A NEWLEN: the image's new height.
int take_newlen(void* owner, std::uint32_t height)
{
    auto& d = *static_cast<unjbig_decoder*>(owner);
    // The reference refuses a NEWLEN without VLENGTH and one above the
    // height; it takes 0 and then waits for stripes without end, which is
    // refused here at once. Otherwise the height is the image's from here
    // on, in every layer and plane: the stripes decoded keep their rows
    // (those past the height are dropped), the rest follow the new
    // geometry from the same layer, stripe and plane on.
    if ((d.header.options & UNJBIG_OPTION_VLENGTH) == 0 || height > d.height || height == 0)
        return UNJBIG_ERR_INVALID;
    d.height = height;
    d.height_out = halved(height, d.header.highest_layer - d.last_layer);
    return UNJBIG_DONE;
}

segment_target target_of(unjbig_decoder& d, plane_state& plane)
{
    return segment_target {&plane.marks, take_newlen, &d};
}

// ---------------------------------------------------------------------------
// The rows handed out.

bool gray_form(const unjbig_decoder& d)
{
    return d.form == UNJBIG_FORM_GRAY8 || d.form == UNJBIG_FORM_GRAY16;
}

unsigned char* buffer_row(unjbig_decoder& d, std::uint32_t y)
{
    return d.image_buffer + std::size_t {y} * d.image_stride;
}

// Whether the row may be handed out: a stream of unknown length is held to
// the pixel limit as its rows come.
bool within_pixel_limit(const unjbig_decoder& d, std::uint32_t y)
{
    std::uint64_t pixels;
    return d.pixel_limit == 0 ||
           (!__builtin_mul_overflow(std::uint64_t {d.width_out}, std::uint64_t {y} + 1, &pixels) &&
            pixels <= d.pixel_limit);
}

// Hands out row y of the plane form: UNJBIG_ROW, or UNJBIG_DONE when it
// went into the image buffer.
int hand_out(unjbig_decoder& d, const unsigned char* row, std::uint32_t y)
{
    if (!within_pixel_limit(d, y))
        return fail(d, UNJBIG_ERR_PIXEL_LIMIT);
    d.next_row = y + 1;
    if (d.image_buffer != nullptr) {
        std::memcpy(buffer_row(d, y), row, d.out_row_bytes);
        return UNJBIG_DONE;
    }
    d.row_out = row;
    d.row_out_y = y;
    return UNJBIG_ROW;
}

// The row in slot y of a store.
unsigned char* stored_row(const row_store& store, std::uint64_t y)
{
    return store.rows + (y % store.capacity) * store.stride;
}

bool store_has(const row_store& store, std::uint64_t y)
{
    return y >= store.first && y < store.first + store.count;
}

// Merges row y of every plane and hands it out: UNJBIG_ROW, or
// UNJBIG_DONE when it went into the image buffer.
int hand_out_merged(unjbig_decoder& d, const unsigned char* const* rows, std::uint32_t y)
{
    if (!within_pixel_limit(d, y))
        return fail(d, UNJBIG_ERR_PIXEL_LIMIT);
    unsigned char* out = d.image_buffer != nullptr ? buffer_row(d, y) : d.gray_row;
    merge_rows(rows, d.plane_count, d.width_out, d.gray_code != 0, d.form == UNJBIG_FORM_GRAY16,
               out);
    d.next_row = y + 1;
    if (d.image_buffer != nullptr)
        return UNJBIG_DONE;
    d.row_out = out;
    d.row_out_y = y;
    return UNJBIG_ROW;
}

// Merges and hands out the next gray row when every plane has it.
int hand_out_gray(unjbig_decoder& d)
{
    const std::uint32_t y = d.next_row;
    if (y >= d.height_out || d.plane_count == 1)
        return UNJBIG_NEED_INPUT;
    const unsigned char* rows[16];
    for (unsigned p = 0; p < d.plane_count; ++p) {
        if (!store_has(d.planes[p].store, y))
            return UNJBIG_NEED_INPUT;
        rows[p] = stored_row(d.planes[p].store, y);
    }
    const int handed = hand_out_merged(d, rows, y);
    if (!d.continuations && handed >= 0) {
        for (unsigned p = 0; p < d.plane_count; ++p) {
            ++d.planes[p].store.first;
            --d.planes[p].store.count;
        }
    }
    return handed;
}

}

// A row of the last layer of plane p: handed out, kept, or dropped.
int deliver_row(unjbig_decoder& d, unsigned p, const unsigned char* row, std::uint32_t y)
{
    plane_state& plane = d.planes[p];
    plane.rows_done = y + 1;
    row_store& store = plane.store;
    if (store.capacity > 0) {
        if (store.count == store.capacity)
            return fail(d, UNJBIG_ERR_INVALID); // more rows than the image has
        std::memcpy(stored_row(store, store.first + store.count), row, store.stride);
        ++store.count;
    }
    if (gray_form(d) && d.plane_count == 1)
        return hand_out_merged(d, &row, y);
    if (gray_form(d) || p != d.plane_out)
        return UNJBIG_DONE;
    return hand_out(d, row, y);
}

// ---------------------------------------------------------------------------
// The input held.

bool input_append(unjbig_decoder& d, const unsigned char* bytes, std::size_t size)
{
    held_input& in = d.input;
    if (in.begin > 0 && (in.begin == in.end || in.capacity - in.end < size)) {
        std::memmove(in.data, in.data + in.begin, in.end - in.begin);
        in.end -= in.begin;
        in.base += in.begin;
        in.begin = 0;
    }
    if (in.capacity - in.end < size) {
        // Doubled: a buffer that grows to hold a whole input (the planes
        // decoded side by side) copies it and touches fresh pages the
        // fewer times. Under a limit that refuses the double, just what is
        // needed.
        const std::size_t needed = std::max<std::size_t>(size_plus(in.end, size), 4096);
        std::size_t capacity = std::max(needed, size_plus(in.capacity, in.capacity));
        auto* data = static_cast<unsigned char*>(allocate(d.mem, capacity));
        if (data == nullptr && capacity > needed) {
            capacity = needed;
            data = static_cast<unsigned char*>(allocate(d.mem, capacity));
        }
        if (data == nullptr)
            return false;
        if (in.end > 0)
            std::memcpy(data, in.data, in.end);
        release(d.mem, in.data, in.capacity);
        in.data = data;
        in.capacity = capacity;
    }
    if (size > 0)
        std::memcpy(in.data + in.end, bytes, size);
    in.end += size;
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// The header.

// The form the rows take, and its checks against the image.
int choose_form(unjbig_decoder& d)
{
    const unsigned planes = d.header.planes;
    d.form = d.form_asked;
    if (d.form == UNJBIG_FORM_AUTO)
        d.form = planes == 1 ? UNJBIG_FORM_PLANE : planes <= 8 ? UNJBIG_FORM_GRAY8 : UNJBIG_FORM_GRAY16;
    if (d.form == UNJBIG_FORM_PLANE) {
        if (d.plane_asked >= planes)
            return UNJBIG_ERR_NO_PLANE;
        d.plane_out = d.plane_asked;
        d.out_row_bytes = row_bytes(d.width_out);
        return UNJBIG_DONE;
    }
    const bool wide = d.form == UNJBIG_FORM_GRAY16;
    if (planes > (wide ? 16u : 8u))
        return UNJBIG_ERR_FORM;
    d.out_row_bytes = size_times(d.width_out, wide ? 2 : 1);
    return UNJBIG_DONE;
}

}

// The place of the entity after the one at place, stepping the loops as
// the reference does: the innermost first, a loop that reaches (or, after
// a NEWLEN, passes) its count going back to 0 and stepping the next one
// out. False when the outermost loop ends: the image is complete.
bool next_place(const unjbig_decoder& d, entity_place& place)
{
    const unjbig_header& h = d.header;
    const bool hitolo = (h.order & UNJBIG_ORDER_HITOLO) != 0;
    const entity_nesting n = nesting_of(h.order);
    for (loop l : {n.inner, n.middle, n.outer}) {
        switch (l) {
        case loop::stripes:
            if (++place.stripe < stripes_now(d))
                return true;
            place.stripe = 0;
            break;
        case loop::planes:
            if (++place.plane < h.planes)
                return true;
            place.plane = 0;
            break;
        case loop::layers:
            // Where the limits stop the decoder, the layer loop (then the
            // outermost) ends with the last layer decoded.
            if (!hitolo && place.layer < d.last_layer) {
                ++place.layer;
                return true;
            }
            if (hitolo && place.layer > h.lowest_layer) {
                --place.layer;
                return true;
            }
            place.layer = hitolo ? h.highest_layer : h.lowest_layer;
            break;
        }
    }
    return false;
}

int judge_image(unjbig_decoder& d)
{
    const unjbig_header& h = d.header;
    d.last_layer = last_layer_within(h, d.max_width, d.max_height);
    d.height = h.height;
    d.width_out = layer_width(h, d.last_layer);
    d.height_out = layer_height(h, d.last_layer);
    if (int form = choose_form(d); form != UNJBIG_DONE)
        return form;
    const bool unknown_length = h.height == UNJBIG_UNKNOWN_HEIGHT;
    std::uint64_t pixels;
    if (d.pixel_limit != 0 &&
        (unknown_length ? d.width_out > d.pixel_limit
                        : __builtin_mul_overflow(std::uint64_t {d.width_out},
                                                 std::uint64_t {d.height_out}, &pixels) ||
                              pixels > d.pixel_limit))
        return UNJBIG_ERR_PIXEL_LIMIT;
    if (d.image_buffer != nullptr) {
        if (unknown_length || d.image_stride < d.out_row_bytes ||
            (d.height_out > 0 &&
             (size_times(d.image_stride, d.height_out - 1) == SIZE_MAX ||
              size_plus(size_times(d.image_stride, d.height_out - 1), d.out_row_bytes) >
                  d.image_buffer_size)))
            return UNJBIG_ERR_BUFFER;
    }
    return UNJBIG_DONE;
}

namespace {

// The verdict on a header that follows a complete image (the one of
// before, height high now): UNJBIG_DONE where it continues the image with
// higher layers. The reference takes one whose DL is the D before plus one,
// with the same planes, where the width or the height is the one before
// doubled as often as its layers go higher. It then reads the image so far
// as the layer below the new BIE's lowest, with the size the new header
// gives that layer: where that is not the image's size, what it decodes is
// not defined, and such a continuation is refused here as unsupported.
int continuation_verdict(const unjbig_header& before, std::uint32_t height,
                         const unjbig_header& next)
{
    if (int verdict = header_verdict(next); verdict != UNJBIG_DONE)
        return verdict;
    if (next.lowest_layer != before.highest_layer + 1u || next.planes != before.planes)
        return UNJBIG_ERR_INVALID;
    const unsigned more = next.highest_layer - before.highest_layer;
    if (std::uint64_t {before.width} << more != next.width &&
        std::uint64_t {height} << more != next.height)
        return UNJBIG_ERR_INVALID;
    if (halved(next.width, more) != before.width || halved(next.height, more) != height)
        return UNJBIG_ERR_UNSUPPORTED;
    return UNJBIG_DONE;
}

int read_header(unjbig_decoder& d)
{
    held_input& in = d.input;
    const std::size_t step = std::min(in.available(), header_size - d.header_have);
    if (step > 0)
        std::memcpy(d.header_bytes + d.header_have, in.next(), step);
    d.header_have += step;
    in.begin += step;
    if (d.header_have < header_size) {
        d.wanted = header_size - d.header_have;
        return UNJBIG_NEED_INPUT;
    }
    const unjbig_header before = d.header;
    const std::uint32_t height_before = d.height;
    unjbig_parse_header(d.header_bytes, &d.header);
    d.header_known = true;
    const int verdict = d.continuing ? continuation_verdict(before, height_before, d.header)
                                     : first_header_verdict(d.header);
    if (verdict != UNJBIG_DONE)
        return fail(d, verdict);
    if (int verdict = judge_image(d); verdict != UNJBIG_DONE)
        return fail(d, verdict);
    d.at = phase::setup;
    return UNJBIG_HEADER;
}

// ---------------------------------------------------------------------------
// After the image.

int after_image(unjbig_decoder& d)
{
    // Stopped at a lower layer, the reference reads no further.
    if (d.last_layer < d.header.highest_layer) {
        d.input.begin = d.input.end;
        return UNJBIG_DONE;
    }
    if (d.input.available() == 0)
        return UNJBIG_DONE;
    // The reference reads what follows as the next BIE of the image: one
    // that continues it is decoded on it where its rows were kept.
    if (!d.continuations || d.height == UNJBIG_UNKNOWN_HEIGHT)
        return fail(d, UNJBIG_ERR_TRAILING);
    d.continuing = true;
    d.header_have = 0;
    d.at = phase::header;
    return UNJBIG_DONE;
}

// ---------------------------------------------------------------------------
// The stripe data entities.

// Opens the layer of the entity at place for its plane when it is the
// first of that layer.
int prepare_entity(unjbig_decoder& d, const entity_place& place)
{
    plane_state& plane = d.planes[place.plane];
    if (place.layer == plane.layer)
        return UNJBIG_DONE;
    // (A NEWLEN may have left the layer fewer stripes than were decoded.)
    if (place.layer != plane.layer + 1 || plane.stripe < stripes_now(d))
        return UNJBIG_ERR_INVALID;
    open_layer(d, plane, place.layer);
    return UNJBIG_DONE;
}

// The segments before the data of the entity at place.
int read_gap(unjbig_decoder& d, const entity_place& place)
{
    if (int opened = prepare_entity(d, place); opened != UNJBIG_DONE)
        return fail(d, opened);
    return read_segments(d, segments_place::between_stripes, target_of(d, d.planes[place.plane]));
}

// The entity after the one under way: a fax stream of unknown length (the
// only image whose stripes a NEWLEN read early can change) takes its
// stripes one after the other.
entity_place place_after(const unjbig_decoder& d)
{
    entity_place next = d.place;
    if (single_plane_image(d))
        ++next.stripe;
    else
        next_place(d, next);
    return next;
}

// The data of plane's stripe ended before its rows did: its end is read
// now, and the segments after it, as the line decoder reads them, so that
// a NEWLEN there stops the rows that the rest of the stripe decodes from
// zeros where the image ends.
int read_early_end(unjbig_decoder& d, plane_state& plane)
{
    if (!plane.stripe_ended) {
        int result = read_segments(d, segments_place::stripe_end, target_of(d, plane));
        if (result != UNJBIG_DONE)
            return result;
        plane.stripe_ended = true;
        plane.early_ended = plane.stripe + 1 >= stripes_now(d);
        plane.height_unknown = d.height == UNJBIG_UNKNOWN_HEIGHT;
    }
    const bool unknown_height = plane.height_unknown;
    if (!plane.early_ended || unknown_height) {
        // A fax stream of unknown length in one stripe gives its height in
        // a NEWLEN after the SDNORM, then ends with an empty stripe.
        int result = read_gap(d, place_after(d));
        if (result != UNJBIG_DONE)
            return result;
        if (unknown_height && plane.early_ended && d.height != UNJBIG_UNKNOWN_HEIGHT)
            plane.early_ended = false;
    }
    plane.end_read = true;
    return UNJBIG_DONE;
}

// The entity under way, or the next.
int decode_entity(unjbig_decoder& d)
{
    const entity_place place = d.place;
    plane_state& plane = d.planes[place.plane];
    if (place.layer != plane.layer || place.stripe != plane.stripe)
        return fail(d, UNJBIG_ERR_INVALID);
    for (;;) {
        int result = decode_stripe(d, place.plane, place.stripe);
        if (result == stripe_data_ended) {
            result = read_early_end(d, plane);
            if (result != UNJBIG_DONE)
                return result;
            continue;
        }
        if (result == stripe_rows_done) {
            if (!plane.end_read) {
                result = read_segments(d, segments_place::stripe_end, target_of(d, plane));
                if (result != UNJBIG_DONE)
                    return result;
            }
            break;
        }
        return result; // a row, more input, or a fault
    }
    // The stripe is complete; where its end was read early, what came
    // after it said whether the image ends with it.
    const bool early = plane.end_read;
    const bool early_ended = plane.early_ended;
    close_stripe(d, plane);
    bool ended;
    if (early && single_plane_image(d)) {
        ended = early_ended;
        d.place = place_after(d);
    } else {
        ended = !next_place(d, d.place);
    }
    if (ended) {
        // Under the limits the reference decides at each layer's end, by
        // the height as it stands, whether to go on: a NEWLEN that lets a
        // layer more in would take it past what this decoder holds.
        unjbig_header now = d.header;
        now.height = d.height;
        if (d.last_layer < d.header.highest_layer &&
            last_layer_within(now, d.max_width, d.max_height) > d.last_layer)
            return fail(d, UNJBIG_ERR_UNSUPPORTED);
        d.at = phase::done;
        d.image_end = d.input.base + d.input.begin;
        return UNJBIG_DONE;
    }
    d.gap_read = early && !early_ended;
    d.at = phase::gap;
    return UNJBIG_DONE;
}

int read_dp_table(unjbig_decoder& d)
{
    held_input& in = d.input;
    if (in.available() < private_dp_table_size) {
        d.wanted = private_dp_table_size;
        return UNJBIG_NEED_INPUT;
    }
    // Of use only to differential layers, this BIE's or those of a
    // continuation, which may take it over.
    if (d.last_layer > 0 || d.continuations) {
        if (d.private_prediction == nullptr)
            d.private_prediction = allocate_array<dp_lookup>(d.mem, 1);
        if (d.private_prediction == nullptr)
            return out_of_memory(d);
        dp_table table;
        unpack_dp_table(in.next(), table);
        make_dp_lookup(table, *d.private_prediction);
        d.table_in_force = d.private_prediction;
        d.prediction = d.private_prediction;
    }
    in.begin += private_dp_table_size;
    d.at = phase::gap;
    return UNJBIG_DONE;
}

// The DP table this BIE decodes with: the default where DPON comes without
// DPPRIV, the one in force (the last private one, or the default) with
// DPPRIV and DPLAST, one sent after the header otherwise (read next).
void choose_prediction(unjbig_decoder& d)
{
    const unsigned options = d.header.options;
    if ((options & UNJBIG_OPTION_DPON) == 0) {
        d.prediction = nullptr;
        return;
    }
    if ((options & UNJBIG_OPTION_DPPRIV) == 0)
        d.table_in_force = &default_dp_lookup;
    d.prediction = d.table_in_force;
}

int set_up(unjbig_decoder& d)
{
    // The settings may have changed since the header was told.
    if (int verdict = judge_image(d); verdict != UNJBIG_DONE)
        return fail(d, verdict);
    if (d.mem.limit != 0 && image_memory(d) > d.mem.limit)
        return fail(d, UNJBIG_ERR_MEMORY_LIMIT);
    choose_prediction(d);
    if (gray_form(d) && d.image_buffer == nullptr && d.gray_row_bytes != d.out_row_bytes) {
        release(d.mem, d.gray_row, d.gray_row_bytes);
        d.gray_row_bytes = d.out_row_bytes;
        d.gray_row = static_cast<unsigned char*>(allocate(d.mem, d.gray_row_bytes));
        if (d.gray_row == nullptr)
            return out_of_memory(d);
    }
    d.place = {0, d.continuing ? d.header.lowest_layer : 0u, 0};
    if ((d.header.order & UNJBIG_ORDER_HITOLO) != 0)
        d.place.layer = d.header.highest_layer;
    d.gap_read = false;
    d.next_row = 0;
    if (decodes_side_by_side(d)) {
        d.at = phase::gathering;
        return UNJBIG_DONE;
    }
    plane_state* before = d.planes;
    const unsigned count_before = d.plane_count;
    d.planes = nullptr;
    int made = make_planes(d);
    if (made == UNJBIG_DONE && d.continuing)
        made = continue_planes(d, before);
    release_planes(d.mem, before, count_before);
    if (made == UNJBIG_ERR_NO_MEMORY)
        return out_of_memory(d);
    if (made != UNJBIG_DONE)
        return fail(d, made);
    d.at = has_private_dp_table(d.header) ? phase::dp_table : phase::gap;
    return UNJBIG_DONE;
}

// The planes side by side, once the whole input is held; where it does
// not split cleanly, plane by plane as without threads.
int gather(unjbig_decoder& d)
{
    if (!d.input.finished) {
        d.wanted = 0;
        return UNJBIG_NEED_INPUT;
    }
    const int result = decode_side_by_side(d);
    if (result == UNJBIG_DONE) {
        d.at = phase::handing_out;
        return UNJBIG_DONE;
    }
    release_planes(d.mem, d.planes, d.plane_count);
    d.planes = nullptr;
    d.plane_count = 0;
    if (result != UNJBIG_NEED_INPUT)
        return result == UNJBIG_ERR_NO_MEMORY ? out_of_memory(d) : fail(d, result);
    d.threads = 1;
    d.at = phase::setup;
    return UNJBIG_DONE;
}

// The rows of the planes decoded side by side.
int hand_out_kept(unjbig_decoder& d)
{
    if (d.next_row < d.height_out) {
        if (gray_form(d))
            return UNJBIG_DONE; // (handed out at the top of the driver)
        const row_store& store = d.planes[d.plane_out].store;
        return hand_out(d, stored_row(store, d.next_row), d.next_row);
    }
    d.at = phase::done;
    d.image_end = d.input.base + d.input.end;
    d.input.begin = d.input.end;
    return UNJBIG_DONE;
}

}

int decoder_run(unjbig_decoder& d)
{
    d.row_out = nullptr;
    for (;;) {
        if (d.error != UNJBIG_DONE)
            return d.error;
        if (gray_form(d) && d.planes != nullptr) {
            int handed = hand_out_gray(d);
            if (handed == UNJBIG_ROW || handed < 0)
                return handed;
            if (handed == UNJBIG_DONE)
                continue; // into the image buffer
        }
        int result = UNJBIG_DONE;
        switch (d.at) {
        case phase::header:
            result = read_header(d);
            break;
        case phase::setup:
            result = set_up(d);
            break;
        case phase::dp_table:
            result = read_dp_table(d);
            break;
        case phase::gathering:
            result = gather(d);
            break;
        case phase::handing_out:
            result = hand_out_kept(d);
            break;
        case phase::gap:
            result = d.gap_read ? UNJBIG_DONE : read_gap(d, d.place);
            if (result == UNJBIG_DONE) {
                d.gap_read = true;
                d.at = phase::entity;
            }
            break;
        case phase::entity:
            result = decode_entity(d);
            break;
        case phase::done:
            result = after_image(d);
            if (d.at == phase::done)
                return result;
            break; // a continuation's header next
        case phase::failed:
            return d.error;
        }
        if (result == UNJBIG_NEED_INPUT && d.input.finished)
            return fail(d, UNJBIG_ERR_TRUNCATED);
        if (result < 0)
            return fail(d, result);
        if (result != UNJBIG_DONE)
            return result;
    }
}

void decoder_release_image(unjbig_decoder& d)
{
    release_planes(d.mem, d.planes, d.plane_count);
    d.planes = nullptr;
    d.plane_count = 0;
    release_array(d.mem, d.private_prediction, 1);
    d.private_prediction = nullptr;
    release(d.mem, d.gray_row, d.gray_row_bytes);
    d.gray_row = nullptr;
}

std::uint64_t image_memory(const unjbig_decoder& d)
{
    std::size_t bytes = size_plus(sizeof(unjbig_decoder), decodes_side_by_side(d)
                                                              ? side_by_side_bytes(d)
                                                              : planes_bytes(d));
    if ((d.form == UNJBIG_FORM_GRAY8 || d.form == UNJBIG_FORM_GRAY16) && d.image_buffer == nullptr)
        bytes = size_plus(bytes, d.out_row_bytes);
    if (has_private_dp_table(d.header) && d.last_layer > 0)
        bytes = size_plus(bytes, sizeof(dp_lookup));
    // The input held: what the widest row may take and a slice more, in a
    // buffer that grows by half.
    const std::uint64_t row = row_input_bound(layer_width(d.header, d.last_layer));
    const std::uint64_t input = 4 * std::max<std::uint64_t>(row, 64 * 1024);
    if (bytes == SIZE_MAX || input > UINT64_MAX - bytes)
        return UINT64_MAX;
    return bytes + input;
}

}
