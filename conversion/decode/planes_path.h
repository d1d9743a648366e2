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

// Decodes plane (from 0) of a walkable BIE held in memory with our
// decoder, up to last_layer (layer_decoder_last_layer; 0 for a single
// layer), into image (the rows of that layer, or null to check the plane
// only), its rows in rows (own_plane_rows_bytes). JBG_EOK only when the
// plane is complete exactly at the end of its last stripe, or where the
// full decoder stops at a lower layer.
int decode_own_plane(const unsigned char* bytes, std::size_t size, unsigned plane,
                     unsigned last_layer, unsigned char* image, unsigned char* rows);
std::size_t own_plane_rows_bytes(const bih& header, unsigned last_layer);

#endif
