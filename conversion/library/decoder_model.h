// What JBIG-KIT's full decoder (jbg_dec_*) does with a 20-byte header, in
// one place: which headers it takes and what it allocates for them.
//
// The decoder allocates its planes and coding state the moment the 20th
// byte of a header arrives, and ends the whole process with abort() when an
// allocation fails. So the run asks this model before the decoder sees a
// header, and charges what it says to the memory ledger. A model learnt by
// measuring will miss a case: where unsure it says "might take" and counts
// the memory, and a net under it (the caller's; see conversion.h) turns a failed
// allocation that still gets through into the ordinary refusal.
#ifndef UNJBIG_DECODER_MODEL_H
#define UNJBIG_DECODER_MODEL_H

#include "conversion/header/bih.h"

#include <cstddef>

// The image a decoder holds after it returned JBG_EOK: the fields of the
// header it last took (the layers DL..D it has decoded, D being the
// highest so far).
struct held_image {
    unsigned highest_layer = 0; // D
    unsigned planes = 0;        // P
    std::uint32_t width = 0;    // XD
    std::uint32_t height = 0;   // YD
};

// Order bytes the decoder rejects as invalid data whatever the image.
bool decoder_rejects_order(unsigned order);

// Whether the decoder might take header as the first of an input and
// allocate for it. False only where it certainly refuses it on its face.
bool decoder_might_take(const bih& header);

// Whether, holding the finished image held, it might take header as that
// image's next layers, replacing its planes by larger ones.
bool decoder_might_continue(const held_image& held, const bih& header);

// Bytes the decoder allocates when it takes header as the first header:
// per plane the image of the highest layer and of the layer below it, and
// per plane and layer the coding state; SIZE_MAX when that overflows.
std::size_t decoder_bytes(const bih& header);

// Bytes it allocates when it takes header as held's continuation. The
// held planes are freed only after the new ones exist: the ledger charges
// these beside decoder_bytes of the held image.
std::size_t continuation_bytes(const held_image& held, const bih& header);

// Bytes it allocates for a private DP table.
std::size_t dp_table_bytes();

// Bytes jbg_dec_merge_planes allocates besides the caller's buffer.
std::size_t merge_bytes(const held_image& image);

// The size the decoder reports when jbg_dec_maxsize's limits stop it
// early: the highest layer that fits both limits (0 is no limit), never
// below the lowest layer of the header. Taken for every order, though the
// decoder stops early only for some: an upper bound of the size decoded
// is what the writer's buffers need.
struct image_size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
image_size decoded_size(const bih& header, unsigned long max_width, unsigned long max_height);

#endif
