// A batch: many images in one run (--output-dir=DIR). The supervising
// process reads the inputs, refuses inputs that would write the same
// output, makes DIR, and hands the images to worker processes, one per
// job slot, which it restarts when one dies: nothing that goes wrong in
// one image ends the batch or touches another image's output. Each
// image's failure is said as a single run says it, naming the input; at
// the end "N of M images converted" and ", K failed" (not with --quiet).
#ifndef UNJBIG_BATCH_H
#define UNJBIG_BATCH_H

#include "cli/command_line.h"

// Runs the batch the command line asks for; the exit status: 0 when every
// image was converted, 1 otherwise.
int run_batch(const command_line& line, int argc, char** argv);

#endif
