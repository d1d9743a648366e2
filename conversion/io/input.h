// The one input source every decoding path reads: the next block, with
// progress; kept bytes for a path that may give the input back; and a
// rewind to the first byte, by seeking a regular file or by replaying
// what was kept, so that the full decoder's run sees the same bytes.
#ifndef UNJBIG_INPUT_H
#define UNJBIG_INPUT_H

#include "conversion/conversion.h"
#include "conversion/memory/ledger.h"

#include <sys/types.h>

#include <cstddef>

// The input is read in blocks of this size.
constexpr std::size_t read_block_size = 8192;

struct input_source {
    int descriptor = 0;
    const char* name = "<stdin>";
    bool seekable = false; // a regular file, read again from start
    off_t start = 0;
    const conversion_callbacks* callbacks = nullptr; // told of every block read

    // Blocks read while keep is on, charged to the ledger; a block is
    // kept only when it fits beside reserve bytes more.
    bool keep = false;
    std::size_t reserve = 0;
    growing_bytes kept;
    std::size_t replay_at = 0;     // after a rewind: the next kept byte to hand out
    bool out_of_room = false;      // a block was left unread: no room to keep it
    bool at_end = false;           // the stream has ended: no more reads
    bool read_failed = false;      // reading the stream failed after the bytes read
    bool failed = false;           // a read failed at the point reached
    int error = 0;                 // the failed read's errno
};

// Sets the source up for the descriptor; its kept bytes are charged to
// the ledger given with each call.
void input_open(input_source& source, int descriptor, const char* name,
                const conversion_callbacks* callbacks);

// Reads the input's first block into block (read_block_size bytes),
// unless it is read already, and keeps it for the next input_read; copies
// up to count of its bytes into bytes and returns how many there were.
// Every path can look at the header so.
std::size_t input_peek(input_source& source, memory_ledger& ledger, unsigned char* block,
                       unsigned char* bytes, std::size_t count);

// Turns keeping on: from now every block read is kept. A regular file's
// rest is judged and its room taken at once; false when it does not fit
// beside reserve bytes.
bool input_keep(input_source& source, memory_ledger& ledger, std::size_t reserve);

// Reads the next block into block (read_block_size bytes): kept bytes
// first after a rewind, then the stream. 0 at the end of the input, after
// a failed read (failed) or when a block could not be kept (out_of_room).
std::size_t input_read(input_source& source, memory_ledger& ledger, unsigned char* block);

// The bytes kept so far.
const unsigned char* input_kept(const input_source& source);
std::size_t input_kept_size(const input_source& source);

// Back to the first byte: a regular file is sought (its kept bytes
// freed), any other input replays its kept bytes and then reads on.
// Keeping ends. False when seeking failed.
bool input_rewind(input_source& source);

#endif
