// SPDX-License-Identifier: MIT
// The 20-byte header of a BIE and what follows from it: the layers'
// sizes, the stripes, the order of the stripe data entities, the marker
// codes, and which headers a decoder of this kind takes at all.
#ifndef UNJBIG_LIB_BIE_H
#define UNJBIG_LIB_BIE_H

#include "sizes.h"
#include "unjbig.h"

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

constexpr std::size_t header_size = UNJBIG_HEADER_SIZE;

// Bits no version of the standard defines: a header with any is refused.
constexpr unsigned reserved_order_bits = 0xf0;
constexpr unsigned reserved_option_bits = 0x80;

// The marker codes: an escape byte, then the code. Inside stripe data an
// escape followed by the stuff code stands for a data byte 0xFF.
constexpr unsigned char marker_escape = 0xff;
constexpr unsigned char marker_stuff = 0x00;
constexpr unsigned char marker_sdnorm = 0x02;
constexpr unsigned char marker_sdrst = 0x03;
constexpr unsigned char marker_abort = 0x04;
constexpr unsigned char marker_newlen = 0x05;
constexpr unsigned char marker_atmove = 0x06;
constexpr unsigned char marker_comment = 0x07;

// A private DP table follows the header when DPON and DPPRIV are set and
// DPLAST is not.
constexpr std::size_t private_dp_table_size = 1728;
bool has_private_dp_table(const unjbig_header& header);

// Resolution layers in the BIE: D - DL + 1; 0 when DL > D.
unsigned layer_count(const unjbig_header& header);

// The sides of layer (DL..D, or any up to D) of the image. Inline: the
// row loops ask for them row by row.
inline std::uint32_t layer_width(const unjbig_header& header, unsigned layer)
{
    return halved(header.width, header.highest_layer - layer);
}

inline std::uint32_t layer_height(const unjbig_header& header, unsigned layer)
{
    return halved(header.height, header.highest_layer - layer);
}

// Stripes of every layer: the height at the lowest resolution,
// ceil(YD / 2^D), divided by L0 and rounded up; 0 when L0 is 0.
std::uint32_t stripe_count(const unjbig_header& header);

// What a stripe data entity codes.
struct entity_place {
    std::uint32_t stripe = 0;
    unsigned layer = 0;
    unsigned plane = 0;
};

// The entities follow each other in three nested loops over stripes,
// layers and planes; SEQ, ILEAVE and SMID choose the nesting, outermost
// first, and HITOLO runs the layers from the highest down.
enum class loop { stripes, layers, planes };
struct entity_nesting {
    loop outer;
    loop middle;
    loop inner;
};
entity_nesting nesting_of(unsigned order);

// Whether a plane's entities all come before the next plane's, within the
// layer the rows come from: its rows then wait for every other plane's.
bool planes_come_whole(const unjbig_header& header);

// Order bytes refused as invalid whatever the image: SMID without ILEAVE,
// and SMID with both ILEAVE and SEQ.
bool order_refused(unsigned order);

// UNJBIG_DONE when a decoder takes header as the first of an input, or why
// not. Taken: the headers the reference decoders take (JBIG-KIT's full
// decoder, and for a stream of unknown length its line decoder).
int first_header_verdict(const unjbig_header& header);

// The same for any BIE on its face (a continuation's starts higher up).
int header_verdict(const unjbig_header& header);

// The layer the decoder ends with under the limits (0: none): the highest
// whose size fits both, never below the lowest; D where the order does
// not let it stop early.
unsigned last_layer_within(const unjbig_header& header, std::uint32_t max_width,
                           std::uint32_t max_height);

}

#endif
