// Writing a decoded image through the output: one bit plane (the
// bi-level writer), the planes merged by the decoder (the gray writer),
// and planes decoded apart, merged here.
#ifndef UNJBIG_WRITERS_H
#define UNJBIG_WRITERS_H

#include "conversion/decode/outcome.h"
#include "conversion/formats/image_encoder.h"
#include "conversion/io/output.h"
#include "conversion/library/jbig_kit.h"

// PGM samples stop at 16 bits: an image of more planes has no faithful
// PGM form.
constexpr int gray_max_planes = 16;

// The outcome of a write that failed: the output's error, the memory
// refusal when it could not hold the bytes or the encoder's memory, or
// the encoder's own words.
outcome write_failure(const output_target& out, const image_encoder& encoder);

// Starts an image in the output: the output begun (provisional: not yet
// known to be good), the encoder's memory charged and its header written.
outcome begin_image(output_target& out, image_encoder& encoder, image_format format,
                    bool provisional, unsigned long width, unsigned long height, int planes);

// A plane bitmap as PBM: rows of (width + 7) / 8 bytes, one after the
// other, leftmost pixel in the top bit, 1 black.
outcome write_bilevel(output_target& out, image_format format, const unsigned char* bitmap,
                      unsigned long width, unsigned long height);

// All planes of the decoder's image merged by the decoder into gray
// samples (plane 0 most significant, read as a Gray code unless
// use_gray_code is 0), as PGM.
outcome write_gray(output_target& out, image_format format, const jbg_dec_state& state,
                   int use_gray_code, unsigned long width, unsigned long height);

// Planes decoded apart, each a bitmap as for write_bilevel, merged here
// into the same samples.
outcome write_merged_planes(output_target& out, image_format format,
                            const unsigned char* const* planes, int count,
                            unsigned long width, unsigned long height, int use_gray_code);

// Bytes the gray writers hold beside the planes: the merged image (only
// write_gray) and a row of records.
std::size_t gray_writer_bytes(unsigned long width, unsigned long height, int planes,
                              bool merged_image);

// Merges one row of each of planes bit planes into gray samples.
void merge_plane_row(const unsigned char* const* plane_rows, int planes,
                     unsigned long width, int use_gray_code, gray_pixel* row);

#endif
