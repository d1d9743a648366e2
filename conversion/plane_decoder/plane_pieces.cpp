/*
 * Feeds a plane walk to a byte_feed through its refill hook, one piece per call, each window
 * pointing into the caller's bytes, which must therefore outlive the feed.
 */
#include "conversion/plane_decoder/plane_pieces.h"

namespace {

bool next_piece(byte_feed& feed)
{
    auto& pieces = *static_cast<plane_pieces*>(feed.owner);
    byte_range piece;
    if (!next_plane_piece(pieces.walk, piece))
        return false;
    feed.next = pieces.walk.walk.bytes + piece.offset;
    feed.end = feed.next + piece.length;
    return true;
}

}

void plane_pieces_start(plane_pieces& pieces, const unsigned char* bytes, std::size_t size,
                        unsigned plane)
{
    plane_walk_start(pieces.walk, bytes, size, plane);
    pieces.feed = byte_feed {};
    pieces.feed.refill = next_piece;
    pieces.feed.owner = &pieces;
    if (has_private_dp_table(pieces.walk.header)) {
        pieces.feed.next = bytes + bih_size;
        pieces.feed.end = pieces.feed.next + private_dp_table_size;
    }
}

bool plane_pieces_done(plane_pieces& pieces)
{
    // Bytes left in the window give false at once; otherwise a piece still to come gives false
    // too, and the feed has then moved onto it.
    return pieces.feed.next == pieces.feed.end && !next_piece(pieces.feed);
}
