// SPDX-License-Identifier: MIT
// The planes of an image decoded side by side (unjbig_set_threads): each
// bit plane of a BIE is coded apart, so once the whole input is held it is
// split into one BIE of one plane for each plane -- the header with one
// plane, a private DP table, and for each of the plane's stripes the
// ATMOVEs before it and its data -- and each of those goes to a decoder of
// its own, on a thread of its own, its rows into the plane's image. The
// rows are then handed out from the planes' images.
//
// Where the split is not clean (a NEWLEN, a marker it does not expect,
// bytes after the image, a cut), the image is decoded plane by plane as it
// would be without threads, which says what is wrong exactly.
#ifndef UNJBIG_LIB_PARALLEL_H
#define UNJBIG_LIB_PARALLEL_H

#include "decoder.h"

namespace unjbig_lib {

// Whether the decoder decodes the image's planes side by side, which it
// does once the input has ended.
bool decodes_side_by_side(const unjbig_decoder& d);

// With the whole input held: the planes decoded side by side into their
// images (the planes' stores, whole). UNJBIG_DONE, a fault of one of them,
// or UNJBIG_NEED_INPUT when the input does not split cleanly (nothing
// done: decode it plane by plane).
int decode_side_by_side(unjbig_decoder& d);

// Bytes the planes' images and the split take at the most for an image of
// the decoder's header with its settings.
std::size_t side_by_side_bytes(const unjbig_decoder& d);

}

#endif
