// One front for the image formats the tool writes: rows in, the chosen
// format's bytes out through a sink.
#ifndef UNJBIG_IMAGE_ENCODER_H
#define UNJBIG_IMAGE_ENCODER_H

#include "formats/byte_sink.h"
#include "raster/raster.h"

#include <cstddef>
#include <cstdint>

enum class image_format { pnm };

struct image_encoder {
    image_format format = image_format::pnm;
    byte_sink sink;
    unsigned long width = 0;
    unsigned long height = 0;
    int planes = 1;          // 1: bi-level rows; 2 to 16: gray rows
    unsigned long maxval = 1;
};

// The note printed before an image is written ("WRITING PBM FILE").
const char* encoder_note(image_format format, int planes);

// Whether the format overwrites bytes written earlier, which an output
// that cannot be taken back must hold until the end.
bool encoder_patches(image_format format);

// The size of the whole image in the format when it can be told ahead
// (for holding it), else 0.
std::uint64_t encoder_output_bytes(image_format format, unsigned long width,
                                   unsigned long height, int planes);

// Memory the encoder holds while it runs, charged by its caller.
std::size_t encoder_memory_bytes(image_format format, unsigned long width, int planes);

bool encoder_begin(image_encoder& encoder, image_format format, const byte_sink& sink,
                   unsigned long width, unsigned long height, int planes);
// planes 1: packed rows, (width + 7) / 8 bytes, leftmost pixel in the top
// bit, 1 black.
bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed);
// planes 2 to 16: samples 0 to 2^planes - 1 in the third component.
bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row);
bool encoder_finish(image_encoder& encoder);

#endif
