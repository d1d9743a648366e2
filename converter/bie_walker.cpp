// Walks a whole BIE held in memory into its stripe data entities and the
// marker segments between them, and tells which plane each entity codes.
//
// Only the BIEs the plane decoders can take as they are come out usable:
// every entity ended by SDNORM or SDRST, between them only ATMOVE and
// COMMENT segments, and exactly as many entities as the header announces,
// the last one ending the input. Anything else (NEWLEN, ABORT, a reserved
// marker, a cut or an overlong input) leaves the BIE to the full decoder.
#include "converter.h"

namespace {

constexpr unsigned char marker_escape = 0xff;
constexpr unsigned char marker_stuff = 0x00;
constexpr unsigned char marker_sdnorm = 0x02;
constexpr unsigned char marker_sdrst = 0x03;
constexpr unsigned char marker_atmove = 0x06;
constexpr unsigned char marker_comment = 0x07;
constexpr std::size_t atmove_size = 8;       // ESC ATMOVE, 4-byte row, 2 offsets
constexpr std::size_t comment_head_size = 6; // ESC COMMENT, 4-byte length

constexpr unsigned char order_seq = 0x04;
constexpr unsigned char order_ileave = 0x02;
constexpr unsigned char order_smid = 0x01;

// The end of the entity that starts at offset: just past its ESC SDNORM
// or ESC SDRST; 0 when another marker or the end of the input comes first.
std::size_t entity_end(const unsigned char* bytes, std::size_t size, std::size_t offset)
{
    for (std::size_t i = offset; i < size; ++i) {
        if (bytes[i] != marker_escape)
            continue;
        if (i + 1 >= size)
            return 0;
        unsigned char code = bytes[i + 1];
        if (code == marker_sdnorm || code == marker_sdrst)
            return i + 2;
        if (code != marker_stuff)
            return 0;
        ++i;
    }
    return 0;
}

}

unsigned long long announced_entities(const unsigned char* header)
{
    unsigned lowest = header[0], highest = header[1], planes = header[2];
    unsigned long long height = header_field(header + 8);
    unsigned long long stripe_height = header_field(header + 12);
    if (highest < lowest || highest >= 32 || stripe_height == 0)
        return 0;
    unsigned long long lowest_height = (height + (1ULL << highest) - 1) >> highest;
    unsigned long long stripes = (lowest_height + stripe_height - 1) / stripe_height;
    return stripes * (highest - lowest + 1) * planes;
}

// The entities follow each other in three nested loops over stripes,
// layers and planes; SEQ, ILEAVE and SMID choose the nesting. HITOLO only
// runs the layers from the highest down, which moves no plane. Worked out
// by encoding with every order the decoder takes (bie_walker_test.cpp).
int plane_of_entity(const unsigned char* header, unsigned long long index)
{
    unsigned planes = header[2];
    unsigned long long layers = static_cast<unsigned long long>(header[1]) - header[0] + 1;
    unsigned long long stripes = announced_entities(header) / layers / planes;
    unsigned char order = header[18];
    bool seq = (order & order_seq) != 0;
    bool ileave = (order & order_ileave) != 0;
    bool smid = (order & order_smid) != 0;
    // The nesting, outermost loop first, and the count of entities one
    // step of the plane loop spans.
    unsigned long long span;
    if (ileave && !smid && !seq)
        span = stripes;          // layer, plane, stripe
    else if (ileave && smid)
        span = 1;                // layer, stripe, plane
    else if (ileave && seq)
        span = 1;                // stripe, layer, plane
    else if (seq && smid)
        span = stripes * layers; // plane, stripe, layer
    else if (seq)
        span = layers;           // stripe, plane, layer
    else
        span = stripes * layers; // plane, layer, stripe
    return static_cast<int>((index / span) % planes);
}

bie_layout walk_bie(const unsigned char* bytes, std::size_t size)
{
    bie_layout layout;
    if (size < header_size)
        return layout;
    const unsigned char* header = bytes;
    unsigned options = header[19];
    std::size_t offset = header_size;
    if ((options & (dp_on | dp_private | dp_last)) == (dp_on | dp_private)) {
        if (size - offset < private_dp_table_size)
            return layout;
        layout.dp_table = {offset, private_dp_table_size};
        offset += private_dp_table_size;
    }
    unsigned long long wanted = announced_entities(header);
    // Every entity takes at least its two-byte end marker.
    if (wanted == 0 || wanted > (size - offset) / 2)
        return layout;
    layout.entities.reserve(static_cast<std::size_t>(wanted));
    std::size_t first_move = 0;
    while (offset < size) {
        if (layout.entities.size() == wanted)
            return layout; // bytes after the image
        if (bytes[offset] == marker_escape && offset + 1 < size &&
            bytes[offset + 1] == marker_atmove) {
            if (size - offset < atmove_size)
                return layout;
            layout.at_moves.push_back({offset, atmove_size});
            offset += atmove_size;
        } else if (bytes[offset] == marker_escape && offset + 1 < size &&
                   bytes[offset + 1] == marker_comment) {
            if (size - offset < comment_head_size)
                return layout;
            std::size_t length = header_field(bytes + offset + 2);
            if (size - offset - comment_head_size < length)
                return layout;
            offset += comment_head_size + length;
        } else {
            std::size_t end = entity_end(bytes, size, offset);
            if (end == 0)
                return layout;
            layout.entities.push_back({{offset, end - offset}, first_move,
                                       layout.at_moves.size() - first_move});
            first_move = layout.at_moves.size();
            offset = end;
        }
    }
    layout.usable = layout.entities.size() == wanted;
    return layout;
}
