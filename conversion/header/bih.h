// The 20-byte header that opens every BIE, and everything derived from it:
// row bytes, layer sizes, stripes, the count of stripe data entities and
// the plane each one codes. One copy of each sum for the whole tool.
#ifndef UNJBIG_BIH_H
#define UNJBIG_BIH_H

#include "conversion/library/jbig_kit.h"
#include "raster/packed_rows.h"
#include "unjbig.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t bih_size = 20;

// The header's fields as found, unchecked.
struct bih {
    unsigned lowest_layer = 0;  // DL
    unsigned highest_layer = 0; // D: resolution doublings
    unsigned planes = 0;        // P
    unsigned reserved = 0;      // byte 3
    std::uint32_t width = 0;    // XD, at the highest resolution
    std::uint32_t height = 0;   // YD
    std::uint32_t stripe_rows = 0; // L0, at the lowest resolution
    unsigned max_x_offset = 0;  // MX
    unsigned max_y_offset = 0;  // MY
    unsigned order = 0;         // JBG_HITOLO, JBG_SEQ, JBG_ILEAVE, JBG_SMID
    unsigned options = 0;       // JBG_LRLTWO, JBG_VLENGTH, JBG_TPDON, ...
};

// A 4-byte field, most significant byte first.
inline std::uint32_t bih_field(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 |
           static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 |
           static_cast<std::uint32_t>(bytes[3]);
}

// Reads bih_size bytes.
bih read_bih(const unsigned char* bytes);

// The same fields as the decoder library's header.
unjbig_header library_header(const bih& header);

// Bits the library reserves: a header with any of them is refused.
constexpr unsigned reserved_order_bits = 0xf0;
constexpr unsigned reserved_option_bits = 0x80;

// A private DP table follows the header when DPON and DPPRIV are set and
// DPLAST is not.
constexpr std::size_t private_dp_table_size = 1728;
bool has_private_dp_table(const bih& header);

// ceil(size / 2^doublings), for any count of doublings: a side of a lower
// resolution layer.
std::uint32_t halved(std::uint32_t size, unsigned doublings);

// Resolution layers in the BIE: D - DL + 1; 0 when DL > D.
unsigned layer_count(const bih& header);

// Stripes of every layer: the height at the lowest resolution,
// ceil(YD / 2^D), divided by L0 and rounded up; 0 when L0 is 0.
std::uint32_t stripe_count(const bih& header);

// Stripe data entities the header announces: stripes x layers x planes
// (0 when it announces none a decoder could take).
std::uint64_t entity_count(const bih& header);

// The plane the entity at index (from 0, in the order of the BIE) codes.
// The entities follow each other in three nested loops over stripes,
// layers and planes; SEQ, ILEAVE and SMID choose the nesting.
unsigned plane_of_entity(const bih& header, std::uint64_t index);

#endif
