// The line path: single-layer images of one plane, decoded a row at a
// time with a few rows held, the rows streamed into an output that can
// take them back.
#ifndef UNJBIG_LINE_PATH_H
#define UNJBIG_LINE_PATH_H

#include "header/bih.h"
#include "cli/settings.h"

#include <cstddef>

// Whether the line path takes an image of this header.
bool line_path_takes(const bih& header, const run_settings& settings);

// The header the line decoder is shown, into copy (20 bytes): it refuses
// some bits that change nothing for such an image (the order bits, and
// the options for differential and deterministic prediction). Returns
// the number of bytes after the header to skip: a private DP table.
std::size_t line_decoder_header(const unsigned char* header, unsigned char* copy);

#endif
