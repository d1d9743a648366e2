// The one output of a run. An image that is known to be good is written
// straight through; one that a fast path writes before it knows (rows as
// they are decoded) streams into a file only where it can be taken back --
// a regular file the tool emptied, or an empty one at offset 0 on standard
// output, open for writing, without O_APPEND, not shared with standard
// error -- and is held in memory, charged to the ledger, everywhere else.
// Every failure takes the output back, so that no half-written image is
// left; commit writes what is held and flushes.
#ifndef UNJBIG_OUTPUT_H
#define UNJBIG_OUTPUT_H

#include "conversion/conversion.h"
#include "conversion/formats/image_encoder.h"
#include "conversion/memory/ledger.h"
#include "raster/byte_sink.h"

#include <cstddef>
#include <cstdint>

// The buffer writes go through on their way to a file or pipe: fewer,
// larger writes.
constexpr std::size_t output_buffer_bytes = 64 * 1024;

struct output_target {
    int descriptor = 1;
    bool named = false;       // a file named by the caller
    output_form form;         // how the image goes out
    // Told when an image is written, which file may be emptied, and of
    // the writes under way.
    const conversion_callbacks* callbacks = nullptr;
    memory_ledger* ledger = nullptr;

    bool judged = false;      // can_take_back found
    bool can_take_back = false;
    bool holding = false;     // bytes are held until commit
    bool reserved = false;    // the held room was taken for the whole image

    charged_buffer buffer;    // writes on their way to the file
    std::size_t buffered = 0;
    growing_bytes held;
    std::uint64_t written = 0; // bytes accepted since begin
    bool file_touched = false; // bytes may have reached the file
    int error = 0;            // the first failure's errno
    bool out_of_room = false; // bytes could not be held
};

void output_open(output_target& out, int descriptor, bool named, const output_form& form,
                 const conversion_callbacks* callbacks, memory_ledger& ledger);

// Starts an image. provisional: it is not yet known to be good, so it is
// written only where it can be taken back. patches: bytes written will be
// overwritten later (output_patch), so it is held where it cannot be
// taken back. expected: its size when known (0 otherwise): held room is
// taken for it at once, and false returned when that does not fit.
bool output_begin(output_target& out, bool provisional, bool patches,
                  std::uint64_t expected = 0);

// Appends bytes; false once anything failed (the error stays in out).
bool output_write(output_target& out, const void* bytes, std::size_t count);
// Overwrites bytes written earlier at offset from the image's start.
bool output_patch(output_target& out, std::uint64_t offset, const void* bytes,
                  std::size_t count);
// The same as a sink for the image encoders.
byte_sink output_sink(output_target& out);

// Whether everything written since output_begin can still be taken back:
// held, or in a file that can be emptied, or nothing written to a file.
bool output_can_take_back(const output_target& out);

// Takes back everything since output_begin: the file emptied, held bytes
// dropped, the error forgotten. False, with out.error set, when the file
// could not be emptied.
bool output_take_back(output_target& out);

// Writes what is held and flushes: the image is complete in the output,
// which the caller closes. 0, or the errno of the first failure (the
// output is then taken back where it can be).
int output_commit(output_target& out);

#endif
