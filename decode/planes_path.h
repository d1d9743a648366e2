// The planes path: each bit plane of an image is coded as an image of its
// own, so each gets a decoder of its own, fed only its own stripes, and
// the planes are decoded side by side.
#ifndef UNJBIG_PLANES_PATH_H
#define UNJBIG_PLANES_PATH_H

#include "header/bih.h"
#include "cli/settings.h"

// Whether the planes path can give what the full decoder gives, judged
// from the header and the command line alone.
bool planes_path_takes(const bih& header, const run_settings& settings);

#endif
