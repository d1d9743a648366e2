// The library model's judgements, from what was measured of libjbig 2.1.
#include "library/decoder_model.h"

namespace {

// Saturates instead of wrapping, as plus does: a size too large to count must not come out as a
// small one.
std::size_t times(std::size_t a, std::size_t b)
{
    std::size_t product;
    return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

std::size_t plus(std::size_t a, std::size_t b)
{
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

std::size_t bitmap_bytes(std::uint32_t width, std::uint32_t height)
{
    return times(row_bytes(width), height);
}

// Per plane the image of the highest layer and of the layer below it,
// and per plane and layer an arithmetic decoder with its 4096 context
// states and a few counters.
std::size_t allocation(std::uint32_t width, std::uint32_t height, unsigned planes,
                       unsigned layers)
{
    std::size_t per_plane =
        plus(bitmap_bytes(width, height), bitmap_bytes(halved(width, 1), halved(height, 1)));
    constexpr std::size_t per_plane_and_layer =
        sizeof(jbg_ardec_state) + 4 * sizeof(int) + 4 * sizeof(void*);
    // Two planes with three layers count two pairs of bitmaps and six decoder states.
    return plus(times(per_plane, planes), times(times(planes, layers), per_plane_and_layer));
}

// Refused on their face, with nothing allocated.
bool refused_on_its_face(const bih& header)
{
    // The layer is held below 32 before it serves as a shift, and the rows are widened to 64 bits:
    // 2 stripe rows at layer 31 come to 2^32, which is refused, where 32 bits would give 0.
    return header.reserved != 0 || header.planes == 0 || header.width == 0 ||
           header.height == 0 || header.height == 0xffffffffUL || header.stripe_rows == 0 ||
           header.max_x_offset > 127 || (header.options & reserved_option_bits) != 0 ||
           (header.order & reserved_order_bits) != 0 || decoder_rejects_order(header.order) ||
           header.highest_layer < header.lowest_layer || header.highest_layer >= 32 ||
           (std::uint64_t {header.stripe_rows} << header.highest_layer) > 0xffffffffULL;
}

}

// With SMID set, exactly one of ILEAVE and SEQ must be set as well; without SMID, any combination
// passes here.
bool decoder_rejects_order(unsigned order)
{
    bool ileave = (order & JBG_ILEAVE) != 0;
    bool seq = (order & JBG_SEQ) != 0;
    return (order & JBG_SMID) != 0 && ileave == seq;
}

bool decoder_might_take(const bih& header)
{
    return !refused_on_its_face(header) && header.lowest_layer == 0;
}

// The new layers must start right above those held: an image held at layer 2 goes on only with a
// lowest layer of 3, and with the same number of planes.
bool decoder_might_continue(const held_image& held, const bih& header)
{
    return !refused_on_its_face(header) && header.lowest_layer == held.highest_layer + 1 &&
           header.planes == held.planes;
}

// Layers count from 0, so a highest layer of 3 makes 4 of them.
std::size_t decoder_bytes(const bih& header)
{
    return allocation(header.width, header.height, header.planes, header.highest_layer + 1);
}

std::size_t continuation_bytes(const held_image&, const bih& header)
{
    return allocation(header.width, header.height, header.planes, layer_count(header));
}

std::size_t dp_table_bytes()
{
    return 6912;
}

std::size_t merge_bytes(const held_image&)
{
    return 0;
}
