/*
 * Finds its way through a BIE by the markers alone and decodes nothing. walk_start comes first, as
 * it sets the count that ends the walk; each walk_next then passes the segments before an entity
 * and the entity itself. The plane walk filters the entities that walk_next gives and hands out
 * those of one plane in pieces. Ranges are offsets into the caller's bytes, which must outlive the
 * walk.
 */
#include "conversion/header/entity_walker.h"
#include "conversion/header/markers.h"

#include <cstring>

namespace {

constexpr std::size_t atmove_size = 8;       // ESC ATMOVE, 4-byte row, 2 offsets
constexpr std::size_t comment_head_size = 6; // ESC COMMENT, 4-byte length

// The end of the entity that starts at offset: just past its ESC SDNORM
// or ESC SDRST; 0 when another marker or the end of the input comes first.
std::size_t entity_end(const unsigned char* bytes, std::size_t size, std::size_t offset)
{
    std::size_t i = offset;
    while (i < size) {
        const void* escape = std::memchr(bytes + i, marker_escape, size - i);
        if (escape == nullptr)
            return 0;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(escape) - bytes);
        if (i + 1 >= size)
            return 0;
        unsigned char code = bytes[i + 1];
        if (code == marker_sdnorm || code == marker_sdrst)
            return i + 2;
        if (code != marker_stuff)
            return 0;
        // A stuffed pair is data, so the search goes on behind it: in FF 00 12 FF 02 it resumes at
        // 2, finds the escape at 3 and returns 5.
        i += 2;
    }
    return 0;
}

// The length of the ATMOVE or COMMENT segment at offset, 0 when there is
// none whole.
std::size_t segment_length(const unsigned char* bytes, std::size_t size, std::size_t offset,
                           unsigned char& code)
{
    // The subtraction needs offset <= size, which every caller keeps.
    if (size - offset < 2 || bytes[offset] != marker_escape)
        return 0;
    code = bytes[offset + 1];
    if (code == marker_atmove)
        return size - offset >= atmove_size ? atmove_size : 0;
    if (code != marker_comment || size - offset < comment_head_size)
        return 0;
    std::size_t length = bih_field(bytes + offset + 2);
    // Compared by subtraction, as offset plus a length near 2^32 could wrap where size_t has 32
    // bits.
    if (size - offset - comment_head_size < length)
        return 0;
    return comment_head_size + length;
}

}

bool walk_start(entity_walk& walk, const unsigned char* bytes, std::size_t size)
{
    walk = {};
    walk.bytes = bytes;
    walk.size = size;
    if (size < bih_size)
        return false;
    bih header = read_bih(bytes);
    walk.offset = bih_size;
    if (has_private_dp_table(header)) {
        if (size - walk.offset < private_dp_table_size)
            return false;
        walk.offset += private_dp_table_size;
    }
    walk.count = entity_count(header);
    // Every entity takes at least its two-byte end marker.
    return walk.count != 0 && walk.count <= (size - walk.offset) / 2;
}

bool walk_next(entity_walk& walk, walked_entity& entity)
{
    if (walk.broken || walk.index == walk.count)
        return false;
    entity.index = walk.index;
    entity.gap = walk.offset;
    for (;;) {
        unsigned char code = 0;
        std::size_t segment = segment_length(walk.bytes, walk.size, walk.offset, code);
        // No whole segment here means that data starts, or that a segment is cut short; entity_end
        // refuses the latter, because it meets a marker other than stuffing.
        if (segment == 0)
            break;
        walk.offset += segment;
    }
    std::size_t end = entity_end(walk.bytes, walk.size, walk.offset);
    if (end == 0) {
        walk.broken = true;
        return false;
    }
    entity.data = {walk.offset, end - walk.offset};
    walk.offset = end;
    ++walk.index;
    return true;
}

// Adds to coded_bytes without clearing it, so the caller zeroes the counts first; after a false
// return they may hold part of the sums.
bool walk_whole(const unsigned char* bytes, std::size_t size, std::uint64_t* coded_bytes)
{
    entity_walk walk;
    if (!walk_start(walk, bytes, size))
        return false;
    bih header = read_bih(bytes);
    walked_entity entity;
    while (walk_next(walk, entity)) {
        if (coded_bytes != nullptr)
            coded_bytes[plane_of_entity(header, entity.index)] += entity.data.length;
    }
    return !walk.broken && walk.index == walk.count && walk.offset == size;
}

bool next_at_move(const unsigned char* bytes, const walked_entity& entity, std::size_t& at,
                  byte_range& move)
{
    while (at < entity.data.offset) {
        unsigned char code = 0;
        // The entity's data offset is passed as the size, so no segment can reach into the data.
        // Comments are stepped over and not returned.
        std::size_t segment = segment_length(bytes, entity.data.offset, at, code);
        if (segment == 0)
            return false;
        at += segment;
        if (code == marker_atmove) {
            move = {at - segment, segment};
            return true;
        }
    }
    return false;
}

bool plane_walk_start(plane_walk& walk, const unsigned char* bytes, std::size_t size,
                      unsigned plane)
{
    walk.header = size >= bih_size ? read_bih(bytes) : bih {};
    walk.plane = plane;
    walk.in_entity = false;
    return walk_start(walk.walk, bytes, size);
}

// One piece per call, with in_entity and at keeping the place between calls: an entity after two
// ATMOVEs takes three calls, two of 8 bytes and one for its data.
bool next_plane_piece(plane_walk& walk, byte_range& piece)
{
    for (;;) {
        if (!walk.in_entity) {
            // Also false when the bytes broke the rules; only walk.walk.broken tells that from the
            // end.
            if (!walk_next(walk.walk, walk.entity))
                return false;
            if (plane_of_entity(walk.header, walk.entity.index) != walk.plane)
                continue;
            walk.in_entity = true;
            walk.at = walk.entity.gap;
        }
        if (next_at_move(walk.walk.bytes, walk.entity, walk.at, piece))
            return true;
        piece = walk.entity.data;
        walk.in_entity = false;
        return true;
    }
}
