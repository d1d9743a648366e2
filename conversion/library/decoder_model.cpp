// What JBIG-KIT 2.1's full decoder takes and allocates, as measured with
// tests/malloc_counter.c and tests/decoder_probe.cpp (decoder_model_test
// keeps every figure here checked against the library).
//
// When the 20th byte of a first header arrives the decoder allocates:
//   - seven arrays of one pointer per plane (the images of the two layers
//     and five arrays of per-layer state);
//   - per plane and layer of the BIE (D - DL + 1 layers) an arithmetic
//     decoder state and four ints (AT offsets x and y, the SDRST and TP
//     flags);
//   - per plane the image of layer D, ceil(XD / 8) x YD bytes, and of the
//     layer below it, ceil(ceil(XD / 2) / 8) x ceil(YD / 2) bytes, also
//     when D is 0;
//   - with a private DP table, 1728 bytes for the table as it arrives.
// When the table is complete it allocates 6912 bytes for its working form
// and then frees the 1728. Nothing else is allocated while stripes, ATMOVE,
// COMMENT or NEWLEN segments are decoded, and jbg_dec_merge_planes
// allocates nothing.
//
// A continuation reallocates, per plane, the layer state to its own layer
// count and the two images to its layers D' and D' - 1; the pointer arrays
// stay, and what it holds afterwards is decoder_bytes of its header. A
// continuation with a private DP table after an image that had one takes
// no 1728-byte block: only the new working form, beside the held one until
// that is freed. After an image without one it goes as in a first header.
// So the ledger charges dp_table_bytes() from a header with a private
// table for as long as its image is held, and again for a continuation
// that brings its own.
#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"

#include <cstdint>

namespace {



constexpr std::size_t pointer_arrays = 7;
constexpr std::size_t state_per_layer = sizeof(jbg_ardec_state) + 4 * sizeof(int);
// The table's working form: one byte per 2-bit entry.
constexpr std::size_t dp_working_size = 4 * private_dp_table_size;

std::size_t bitmap_bytes(std::uint32_t width, std::uint32_t height)
{
    return size_times(row_bytes(width), height);
}

// What the decoder reallocates for each plane when it takes header: the
// layer state and the images of its two highest layers.
std::size_t plane_bytes(const bih& header)
{
    std::size_t images = size_plus(bitmap_bytes(header.width, header.height),
                              bitmap_bytes(halved(header.width, 1), halved(header.height, 1)));
    return size_plus(images, size_times(layer_count(header), state_per_layer));
}

// Refused with nothing allocated, first or continuation, whatever the
// decoder holds. Each was measured alone and in random headers.
bool refused_on_its_face(const bih& header)
{
    return header.reserved != 0 || header.planes == 0 || header.width == 0 ||
           header.height == 0 || header.height == 0xffffffffu || header.stripe_rows == 0 ||
           header.max_x_offset > 127 || (header.options & reserved_option_bits) != 0 ||
           (header.order & reserved_order_bits) != 0 || decoder_rejects_order(header.order) ||
           header.highest_layer >= 32 || header.lowest_layer > header.highest_layer ||
           (std::uint64_t {header.stripe_rows} << header.highest_layer) > 0xffffffffu ||
           // HITOLO or SEQ on a BIE of more than one layer: "unimplemented".
           ((header.order & (JBG_HITOLO | JBG_SEQ)) != 0 &&
            header.highest_layer > header.lowest_layer);
}

}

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

bool decoder_might_continue(const held_image& held, const bih& header)
{
    // Neither the geometry nor the order is judged: the decoder takes
    // continuations whose sides do not both continue the image, and
    // orders a grid of measured headers had it refuse.
    return !refused_on_its_face(header) && header.lowest_layer == held.highest_layer + 1 &&
           header.planes == held.planes;
}

std::size_t decoder_bytes(const bih& header)
{
    return size_times(header.planes, size_plus(pointer_arrays * sizeof(void*), plane_bytes(header)));
}

std::size_t continuation_bytes(const held_image&, const bih& header)
{
    // Every reallocated block counted at its new size, as if none grew in
    // place: the allocator may move each one, the old copy freed only
    // after the new one is filled.
    return size_times(header.planes, plane_bytes(header));
}

std::size_t dp_table_bytes()
{
    return private_dp_table_size + dp_working_size;
}

std::size_t merge_bytes(const held_image&)
{
    return 0;
}
