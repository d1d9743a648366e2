// The planes path: each bit plane of an image is coded as an image of its
// own, so each gets a decoder of its own, fed only its own stripes, and
// the planes are decoded side by side.
#ifndef UNJBIG_PLANES_PATH_H
#define UNJBIG_PLANES_PATH_H

#include "conversion/header/bih.h"

#include <cstddef>
#include "conversion/conversion.h"

// Whether the planes path can give what the full decoder gives, judged
// from the header and the command line alone.
bool planes_path_takes(const bih& header, const run_settings& settings);

// Decodes plane (from 0) of a walkable single-layer BIE held in memory
// with our decoder, into image (row_bytes(width) x height bytes, or null
// to check the plane only), its rows in rows (plane_decoder_buffer_bytes).
// JBG_EOK only when the plane is complete exactly at the end of its last
// stripe.
int decode_single_layer_plane(const unsigned char* bytes, std::size_t size, unsigned plane,
                              unsigned char* image, unsigned char* rows);

#endif
