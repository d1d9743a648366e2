// SPDX-License-Identifier: MIT
#include "bie.h"

#include "sizes.h"


namespace unjbig_lib {

bool has_private_dp_table(const unjbig_header& header)
{
    return (header.options & (UNJBIG_OPTION_DPON | UNJBIG_OPTION_DPPRIV | UNJBIG_OPTION_DPLAST)) ==
           (UNJBIG_OPTION_DPON | UNJBIG_OPTION_DPPRIV);
}

unsigned layer_count(const unjbig_header& header)
{
    return header.lowest_layer <= header.highest_layer
               ? header.highest_layer - header.lowest_layer + 1u
               : 0u;
}

std::uint32_t stripe_count(const unjbig_header& header)
{
    if (header.stripe_rows == 0)
        return 0;
    std::uint32_t rows = halved(header.height, header.highest_layer);
    return rows / header.stripe_rows + (rows % header.stripe_rows != 0 ? 1 : 0);
}

entity_nesting nesting_of(unsigned order)
{
    const bool seq = (order & UNJBIG_ORDER_SEQ) != 0;
    const bool ileave = (order & UNJBIG_ORDER_ILEAVE) != 0;
    const bool smid = (order & UNJBIG_ORDER_SMID) != 0;
    if (ileave && seq)
        return {loop::stripes, loop::layers, loop::planes};
    if (ileave && smid)
        return {loop::layers, loop::stripes, loop::planes};
    if (ileave)
        return {loop::layers, loop::planes, loop::stripes};
    if (seq && smid)
        return {loop::planes, loop::stripes, loop::layers};
    if (seq)
        return {loop::stripes, loop::planes, loop::layers};
    return {loop::planes, loop::layers, loop::stripes};
}

bool planes_come_whole(const unjbig_header& header)
{
    const entity_nesting n = nesting_of(header.order);
    // The plane loop outside the stripe loop: all of a plane's stripes of a
    // layer before the next plane's.
    return n.outer == loop::planes || (n.outer == loop::layers && n.middle == loop::planes);
}

bool order_refused(unsigned order)
{
    const bool ileave = (order & UNJBIG_ORDER_ILEAVE) != 0;
    const bool seq = (order & UNJBIG_ORDER_SEQ) != 0;
    return (order & UNJBIG_ORDER_SMID) != 0 && ileave == seq;
}

int header_verdict(const unjbig_header& header)
{
    // As the reference's verdicts on headers were measured: it refuses a
    // zero width, height, stripe height or plane count, MX above 127,
    // reserved bits and the order bytes above. It takes any MY (and
    // refuses only ATMOVEs that use it).
    if (header.reserved != 0 || header.planes == 0 || header.width == 0 || header.height == 0 ||
        header.stripe_rows == 0 || header.max_x_offset > 127 ||
        (header.options & reserved_option_bits) != 0 || (header.order & reserved_order_bits) != 0 ||
        order_refused(header.order) || header.lowest_layer > header.highest_layer)
        return UNJBIG_ERR_INVALID;
    if (header.highest_layer >= 32 ||
        (std::uint64_t {header.stripe_rows} << header.highest_layer) > 0xffffffffu)
        return UNJBIG_ERR_UNSUPPORTED;
    // Layers sent from the highest down, or each stripe's layers together,
    // cannot be decoded one over the other as they come.
    if ((header.order & (UNJBIG_ORDER_HITOLO | UNJBIG_ORDER_SEQ)) != 0 &&
        header.highest_layer > header.lowest_layer)
        return UNJBIG_ERR_UNSUPPORTED;
    // A height of 0xFFFFFFFF is taken only as a stream of unknown length of
    // one layer and one plane: the line decoder's, which fax machines send.
    if (header.height == UNJBIG_UNKNOWN_HEIGHT && (header.highest_layer > 0 || header.planes > 1))
        return UNJBIG_ERR_UNSUPPORTED;
    return UNJBIG_DONE;
}

int first_header_verdict(const unjbig_header& header)
{
    if (int verdict = header_verdict(header); verdict != UNJBIG_DONE)
        return verdict;
    // A first BIE starts at the lowest resolution.
    return header.lowest_layer == 0 ? UNJBIG_DONE : UNJBIG_ERR_INVALID;
}

unsigned last_layer_within(const unjbig_header& header, std::uint32_t max_width,
                           std::uint32_t max_height)
{
    // Only where the order sends each layer before the next can a decoder
    // stop early with the rest unread.
    if ((header.order & (UNJBIG_ORDER_ILEAVE | UNJBIG_ORDER_SMID)) == 0)
        return header.highest_layer;
    for (unsigned layer = header.highest_layer; layer > header.lowest_layer; --layer)
        if ((max_width == 0 || layer_width(header, layer) <= max_width) &&
            (max_height == 0 || layer_height(header, layer) <= max_height))
            return layer;
    return header.lowest_layer;
}

}
