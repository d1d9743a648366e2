#include "conversion/header/bih.h"

bih read_bih(const unsigned char* bytes)
{
    bih header;
    header.lowest_layer = bytes[0];
    header.highest_layer = bytes[1];
    header.planes = bytes[2];
    header.reserved = bytes[3];
    header.width = bih_field(bytes + 4);
    header.height = bih_field(bytes + 8);
    header.stripe_rows = bih_field(bytes + 12);
    header.max_x_offset = bytes[16];
    header.max_y_offset = bytes[17];
    header.order = bytes[18];
    header.options = bytes[19];
    return header;
}

unjbig_header library_header(const bih& header)
{
    return {header.width,
            header.height,
            header.stripe_rows,
            static_cast<std::uint8_t>(header.lowest_layer),
            static_cast<std::uint8_t>(header.highest_layer),
            static_cast<std::uint8_t>(header.planes),
            static_cast<std::uint8_t>(header.reserved),
            static_cast<std::uint8_t>(header.max_x_offset),
            static_cast<std::uint8_t>(header.max_y_offset),
            static_cast<std::uint8_t>(header.order),
            static_cast<std::uint8_t>(header.options)};
}

bool has_private_dp_table(const bih& header)
{
    return (header.options & (JBG_DPON | JBG_DPPRIV | JBG_DPLAST)) == (JBG_DPON | JBG_DPPRIV);
}

std::uint32_t halved(std::uint32_t size, unsigned doublings)
{
    // 2^32 and more: any side of at least one pixel halves to one.
    if (doublings >= 32)
        return size != 0 ? 1 : 0;
    std::uint32_t reduced = size >> doublings;
    return (size & ((std::uint32_t {1} << doublings) - 1)) != 0 ? reduced + 1 : reduced;
}

unsigned layer_count(const bih& header)
{
    return header.lowest_layer <= header.highest_layer
               ? header.highest_layer - header.lowest_layer + 1
               : 0;
}

std::uint32_t stripe_count(const bih& header)
{
    if (header.stripe_rows == 0)
        return 0;
    std::uint32_t rows = halved(header.height, header.highest_layer);
    return rows / header.stripe_rows + (rows % header.stripe_rows != 0 ? 1 : 0);
}

std::uint64_t entity_count(const bih& header)
{
    if (header.highest_layer >= 32)
        return 0;
    return std::uint64_t {stripe_count(header)} * layer_count(header) * header.planes;
}

unsigned plane_of_entity(const bih& header, std::uint64_t index)
{
    std::uint64_t stripes = stripe_count(header);
    std::uint64_t layers = layer_count(header);
    bool seq = (header.order & JBG_SEQ) != 0;
    bool ileave = (header.order & JBG_ILEAVE) != 0;
    bool smid = (header.order & JBG_SMID) != 0;
    // The nesting, outermost loop first, and the count of entities one
    // step of the plane loop spans. HITOLO only runs the layers from the
    // highest down, which moves no plane.
    std::uint64_t span;
    if (ileave && !smid && !seq)
        span = stripes;          // layer, plane, stripe
    else if (ileave)
        span = 1;                // layer, stripe, plane or stripe, layer, plane
    else if (seq && !smid)
        span = layers;           // stripe, plane, layer
    else
        span = stripes * layers; // plane, stripe, layer or plane, layer, stripe
    if (span == 0 || header.planes == 0)
        return 0;
    return static_cast<unsigned>((index / span) % header.planes);
}
