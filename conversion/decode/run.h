// What a decoding path works with: the settings, the memory ledger, the
// one input and the one output (which knows the format the image goes
// out in), and the block the input is read into.
#ifndef UNJBIG_RUN_H
#define UNJBIG_RUN_H

#include "conversion/conversion.h"
#include "conversion/io/input.h"
#include "conversion/io/output.h"
#include "conversion/memory/ledger.h"


struct run_context {
    const run_settings& settings;
    memory_ledger& ledger;
    input_source& input;
    output_target& output;
    unsigned char* block; // read_block_size bytes
};

// The largest image the run converts, for an image of this header: the
// limit given, or for a stream of unknown length (VLENGTH) the default;
// 0 for none.
std::uint64_t pixel_limit(const run_settings& settings, bool unknown_length);

// Whether width x height pixels pass the limit.
bool within_pixel_limit(std::uint64_t limit, std::uint64_t width, std::uint64_t height);

#endif
