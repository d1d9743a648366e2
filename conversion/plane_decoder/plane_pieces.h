// One plane of a walkable BIE held in memory, fed to our decoder piece by
// piece: the private DP table, then for each of the plane's stripes the
// ATMOVE segments before it and its data -- that plane as a BIE of its own.
#ifndef UNJBIG_PLANE_PIECES_H
#define UNJBIG_PLANE_PIECES_H

#include "conversion/header/entity_walker.h"
#include "conversion/plane_decoder/plane_decoder.h"

struct plane_pieces {
    byte_feed feed;
    plane_walk walk;

    plane_pieces() = default;
    plane_pieces(const plane_pieces&) = delete; // the feed points at it
    plane_pieces& operator=(const plane_pieces&) = delete;
};

// Sets pieces up to feed plane of the BIE in bytes.
void plane_pieces_start(plane_pieces& pieces, const unsigned char* bytes, std::size_t size,
                        unsigned plane);

// Whether the feed stands at the end of the plane's last piece: where a
// decoder that completed the image must have stopped.
bool plane_pieces_done(plane_pieces& pieces);

#endif
