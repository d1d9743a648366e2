// Walking a whole BIE held in memory: its stripe data entities one after
// the other, with the marker segments before each. The walk keeps no
// list: any number of readers can walk the same bytes at once.
//
// Only the BIEs a one-plane decoder can be fed entity by entity come out
// walkable: every entity ended by SDNORM or SDRST, between them only
// ATMOVE and COMMENT segments, exactly as many entities as the header
// announces, the last one ending the input. Anything else (NEWLEN, ABORT,
// a reserved marker, a cut or an overlong input) is left to the full
// decoder.
#ifndef UNJBIG_ENTITY_WALKER_H
#define UNJBIG_ENTITY_WALKER_H

#include "conversion/header/bih.h"

#include <cstddef>
#include <cstdint>

struct byte_range {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct entity_walk {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;   // the next byte to walk
    std::uint64_t index = 0;  // entities walked
    std::uint64_t count = 0;  // entities the header announces
    bool broken = false;      // the bytes left the rules
};

// A stripe data entity and the segments between the one before and it.
struct walked_entity {
    std::uint64_t index = 0;  // from 0, in the order of the BIE
    std::size_t gap = 0;      // the first byte after the entity before
    byte_range data;          // ends with its ESC SDNORM or ESC SDRST
};

// Starts a walk of bytes (a BIE from its header on) after the header and
// a private DP table; false when the bytes cannot hold what the header
// announces.
bool walk_start(entity_walk& walk, const unsigned char* bytes, std::size_t size);

// The next entity; false after the last one announced, or when the bytes
// leave the rules (walk.broken).
bool walk_next(entity_walk& walk, walked_entity& entity);

// Whether the whole BIE is walkable; per plane (an array of P counts) the
// coded bytes of its entities, when not null.
bool walk_whole(const unsigned char* bytes, std::size_t size, std::uint64_t* coded_bytes);

// The ATMOVE segments in an entity's gap, one after another: from at
// (start at entity.gap), false when none is left.
bool next_at_move(const unsigned char* bytes, const walked_entity& entity, std::size_t& at,
                  byte_range& move);

// The pieces of one plane, one after another: for each of its entities
// the ATMOVE segments before it, then its data. Fed in order to a decoder
// of one plane, they are that plane as a BIE of its own.
struct plane_walk {
    entity_walk walk;
    bih header;
    unsigned plane = 0;
    walked_entity entity;
    bool in_entity = false; // between an entity's ATMOVEs and its data
    std::size_t at = 0;     // the next byte of the entity's gap to look at
};

// Starts the walk of plane's pieces; false as walk_start.
bool plane_walk_start(plane_walk& walk, const unsigned char* bytes, std::size_t size,
                      unsigned plane);

// The next piece; false after the plane's last one.
bool next_plane_piece(plane_walk& walk, byte_range& piece);

#endif
