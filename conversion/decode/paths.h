// The decoding paths and the one place that chooses among them.
//
// The full decoder's run (JBIG-KIT's jbg_dec_* over the whole input) is
// the reference: every image can take it, and its output, messages and
// exit status are the tool's. The faster paths are taken only where they
// give exactly that: on any doubt they give the input back, nothing of
// theirs left in the output, and the full decoder's run goes over the
// same bytes.
#ifndef UNJBIG_PATHS_H
#define UNJBIG_PATHS_H

#include "conversion/decode/run.h"
#include "conversion/header/bih.h"

enum class path_kind { full_decoder, line, layers, planes };

const char* path_name(path_kind path);

// The path for an input whose first bytes are header (null when the
// input is shorter than a header).
path_kind choose_path(const bih* header, const run_settings& settings);

// What the full decoder's run holds for the image of a first header: the
// decoder's allocations, the writer's buffers and the output's. A faster
// path never takes on an image that run would refuse, and leaves it this
// room beside what it holds when it gives the image back. SIZE_MAX when
// it overflows.
std::size_t full_decoder_need(const bih& header, const run_settings& settings,
                              image_format format);

// Each reads the input from its first byte.
outcome run_full_decoder(run_context& run);
// Our own decoder, the library's: for the images of any header it takes.
// The tests see it as the line path for single-layer images of one plane,
// the layers path for progressive ones and the planes path for images of
// several planes.
bool library_path_takes(const bih& header);
outcome run_library_path(run_context& run, const bih& header);

#endif
