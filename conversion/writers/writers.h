// Writing the full decoder's image through the output: one bit plane (the
// bi-level writer), the planes merged by the decoder (the gray writer).
#ifndef UNJBIG_WRITERS_H
#define UNJBIG_WRITERS_H

#include "conversion/conversion.h"
#include "conversion/formats/image_encoder.h"
#include "conversion/io/output.h"
#include "conversion/library/jbig_kit.h"

// PGM samples stop at 16 bits, and so do the PNG and TIFF the tool
// writes: an image of more planes has no faithful form in them.
constexpr int gray_max_planes = 16;

// The refusal of an image of more planes than the output's format holds
// (its name in the outcome's detail).
outcome too_many_planes(const output_target& out, int planes);

// The outcome of a write that failed: the memory refusal when the output
// could not hold the bytes or the ledger refused the encoder memory, the
// output's error, or the encoder's own words.
outcome write_failure(const output_target& out, const image_encoder& encoder);

// The note that an image of planes planes is being written in the
// output's format, for the caller.
void announce(const output_target& out, int planes);

// Starts an image in the output: the output begun (provisional: not yet
// known to be good) and the encoder's header written.
outcome begin_image(output_target& out, image_encoder& encoder, bool provisional,
                    unsigned long width, unsigned long height, int planes);

// A plane bitmap: rows of row_bytes(width) bytes, one after the other,
// leftmost pixel in the top bit, 1 black.
outcome write_bilevel(output_target& out, const unsigned char* bitmap, unsigned long width,
                      unsigned long height);

// All planes of the decoder's image merged by the decoder into gray
// samples (plane 0 most significant, read as a Gray code unless
// use_gray_code is 0).
outcome write_gray(output_target& out, const jbg_dec_state& state, int use_gray_code,
                   unsigned long width, unsigned long height);

// Bytes the gray writers hold beside the planes: the merged image (only
// write_gray) and a row of records.
std::size_t gray_writer_bytes(unsigned long width, unsigned long height, int planes,
                              bool merged_image);

#endif
