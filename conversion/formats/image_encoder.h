// One front for the image formats the tool writes: rows in, the chosen
// format's bytes out through a sink; the encoder's own memory charged to
// the ledger while it runs.
#ifndef UNJBIG_IMAGE_ENCODER_H
#define UNJBIG_IMAGE_ENCODER_H

#include "raster/byte_sink.h"
#include "conversion/formats/png.h"
#include "conversion/formats/tiff.h"
#include "conversion/memory/ledger.h"
#include "raster/raster.h"

#include <cstddef>
#include <cstdint>

enum class image_format { pnm, png, tiff };

struct image_encoder {
    image_format format = image_format::pnm;
    byte_sink sink;
    unsigned long width = 0;
    unsigned long height = 0;
    int planes = 1;          // 1: bi-level rows; 2 to 16: gray rows
    unsigned long maxval = 1;
    png_encoder png;
    tiff_encoder tiff;
    memory_ledger* ledger = nullptr;
    std::size_t charged = 0; // the encoder's memory
    bool running = false;

    image_encoder() = default;
    image_encoder(const image_encoder&) = delete;
    image_encoder& operator=(const image_encoder&) = delete;
    ~image_encoder();
};

// The format a named output's extension asks for: .png, .tif or .tiff in
// any letter case; PBM/PGM for every other name.
image_format format_for_name(const char* name);

// The note printed before an image is written ("WRITING PBM FILE").
const char* encoder_note(image_format format, int planes);

// Whether the format overwrites bytes written earlier, which an output
// that cannot be taken back must hold until the end.
bool encoder_patches(image_format format);

// The size of the whole image in the format when it can be told ahead
// (to take room for holding it at once), else 0.
std::uint64_t encoder_output_bytes(image_format format, unsigned long width,
                                   unsigned long height, int planes);

// Memory the encoder holds while it runs; SIZE_MAX when it overflows.
std::size_t encoder_memory_bytes(image_format format, unsigned long width, unsigned long height,
                                 int planes);

// Starts an image: its memory charged to ledger (false, with nothing
// written, when that does not fit: out_of_room is then set), its header
// written. planes 1: bi-level; 2 to 16: gray.
bool encoder_begin(image_encoder& encoder, image_format format, const byte_sink& sink,
                   memory_ledger& ledger, unsigned long width, unsigned long height, int planes,
                   bool& out_of_room);
// planes 1: packed rows, (width + 7) / 8 bytes, leftmost pixel in the top
// bit, 1 black.
bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed);
// planes 2 to 16: samples 0 to 2^planes - 1 in the third component.
bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row);
// Ends the image; its memory goes back to the ledger.
bool encoder_finish(image_encoder& encoder);

#endif
