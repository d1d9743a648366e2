// SPDX-License-Identifier: MIT
// One bit plane's decoding: its lowest resolution layer stripe by stripe
// (lowest_rows.h), then each differential layer over the whole layer
// below it (differential_rows.h), the rows of the last layer to the
// driver. A stripe stops between rows when the input held could run out
// under the next row, and goes on from there.
#ifndef UNJBIG_LIB_PLANES_H
#define UNJBIG_LIB_PLANES_H

#include "decoder.h"

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

// Allocates and sets up the planes' records for the image of the decoder's
// header (their rows come with give_buffers): UNJBIG_DONE, or
// UNJBIG_ERR_NO_MEMORY (memory.failure says why).
int make_planes(unjbig_decoder& d);
void release_planes(memory& mem, plane_state* planes, unsigned count);

// For a BIE that continues the image: the image so far, the rows the
// planes before kept, as the layer below the new BIE's lowest, and each
// plane at that layer's start. UNJBIG_DONE or why memory was refused.
int continue_planes(unjbig_decoder& d, const plane_state* before);

// A plane's rows, allocated when its first row is to be decoded (a header
// may announce rows far larger than the input that ever comes): UNJBIG_DONE
// or why memory was refused.
int give_buffers(unjbig_decoder& d, plane_state& plane, unsigned p);

// Bytes make_planes allocates; SIZE_MAX when too large to count.
std::size_t planes_bytes(const unjbig_decoder& d);

// Starts layer of plane: the coding state afresh, no moves.
void open_layer(unjbig_decoder& d, plane_state& plane, unsigned layer);

// Decodes the rows of stripe of plane p's layer under way, from where it
// stopped. Besides UNJBIG_ROW, UNJBIG_NEED_INPUT and faults:
constexpr int stripe_rows_done = 100;  // its end (up to SDNORM/SDRST) is next
constexpr int stripe_data_ended = 101; // its data ended early: read its end, then call again
int decode_stripe(unjbig_decoder& d, unsigned p, std::uint32_t stripe);

// After the stripe's end was read: the plane moves to its next stripe.
void close_stripe(unjbig_decoder& d, plane_state& plane);

// A row of the last layer of plane p (decoder.cpp): UNJBIG_ROW when it is
// handed out, UNJBIG_DONE when not (kept, dropped, or in the buffer), or a
// fault.
int deliver_row(unjbig_decoder& d, unsigned p, const unsigned char* row, std::uint32_t y);

// The most bytes a row of width pixels can take of the input: a decision
// shifts at most 15 bits in, and a row takes at most one a pixel and one
// more for typical prediction, each byte maybe stuffed.
inline std::uint64_t row_input_bound(std::uint32_t width)
{
    return 4 * (std::uint64_t {width} + 2) + 32;
}

}

#endif
