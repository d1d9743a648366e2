// CCITT Group 4 (ITU-T T.6) coding of bi-level rows, as TIFF stores it
// with Compression 4: the first bit in the top bit of each byte, each
// strip coded afresh from a white reference row and closed with EOFB.
//
// The coder keeps each row as the positions where its colour changes, so
// a row costs a scan of its bytes (a word at a time where nothing
// changes) and a few steps per change; the codes are the same as any G4
// coder's (T.6 leaves no choice but where a pass or vertical code could
// be replaced by a horizontal one, and this coder never does).
#ifndef UNJBIG_G4_H
#define UNJBIG_G4_H

#include <cstddef>
#include <cstdint>

struct g4_coder {
    std::uint32_t width = 0;
    // Positions of the changes of colour in the row above and in this
    // row, each list closed by width twice; width + 3 entries each, from
    // the caller's memory (g4_memory_bytes).
    std::uint32_t* above = nullptr;
    std::uint32_t* row = nullptr;
    std::uint32_t above_count = 0;
    // Bits not yet in whole bytes, the latest in the low bits.
    std::uint64_t bits = 0;
    int bit_count = 0;
};

// Bytes of the memory g4_start needs for rows of width pixels; SIZE_MAX
// when that overflows.
std::size_t g4_memory_bytes(std::uint32_t width);

// The most bytes one row can take, EOFB and the last partial byte
// included; SIZE_MAX when that overflows.
std::size_t g4_row_bound(std::uint32_t width);

// Starts a strip: the row above the first is white.
void g4_start(g4_coder& coder, std::uint32_t width, void* memory);

// Codes one packed row (leftmost pixel in the top bit, 1 black; bits past
// the width are not looked at) into out, which has room for
// g4_row_bound(width) bytes; returns the bytes written.
std::size_t g4_put_row(g4_coder& coder, const unsigned char* packed, unsigned char* out);

// Ends the strip: EOFB and the last bits, padded with zeros to a byte.
// out has room for g4_row_bound(width) bytes; returns the bytes written.
std::size_t g4_finish(g4_coder& coder, unsigned char* out);

#endif
