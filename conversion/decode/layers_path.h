// The layers path: progressive images of one plane, decoded layer after
// layer by our own decoder, the last layer's rows streamed into an output
// that can take them back.
#ifndef UNJBIG_LAYERS_PATH_H
#define UNJBIG_LAYERS_PATH_H

#include "conversion/conversion.h"
#include "conversion/header/bih.h"

// Whether the layers path takes an image of this header.
bool layers_path_takes(const bih& header, const run_settings& settings);

#endif
