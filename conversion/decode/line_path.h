// The line path: single-layer images of one plane, decoded a row at a
// time by our own decoder with a few rows held, the rows streamed into an
// output that can take them back.
#ifndef UNJBIG_LINE_PATH_H
#define UNJBIG_LINE_PATH_H

#include "conversion/conversion.h"
#include "conversion/header/bih.h"

// Whether the line path takes an image of this header.
bool line_path_takes(const bih& header, const run_settings& settings);

#endif
