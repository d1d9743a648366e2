// One front for the image formats the tool writes: rows in, the chosen
// format's bytes out through a sink; the encoder's own memory charged to
// the ledger while it runs.
#ifndef UNJBIG_IMAGE_ENCODER_H
#define UNJBIG_IMAGE_ENCODER_H

#include "conversion/conversion.h"
#include "conversion/formats/png.h"
#include "conversion/formats/tiff.h"
#include "conversion/memory/ledger.h"
#include "raster/byte_sink.h"
#include "raster/raster.h"

#include <cstddef>
#include <cstdint>

// How images go out: the format, and for PBM and PGM whether in their
// plain forms (P1/P2).
struct output_form {
    image_format format = image_format::pnm;
    bool plain = false;
};

struct image_encoder {
    output_form form;
    byte_sink sink;
    unsigned long width = 0;
    unsigned long height = 0;
    int planes = 1;          // 1: bi-level rows; 2 to 16: gray rows
    unsigned long maxval = 1;
    png_encoder png;
    tiff_encoder tiff;
    bool running = false;

    image_encoder() = default;
    image_encoder(const image_encoder&) = delete;
    image_encoder& operator=(const image_encoder&) = delete;
    ~image_encoder();
};

// The format's name in messages: "PBM" or "PGM" by the planes, "PNG",
// "TIFF".
const char* format_name(image_format format, int planes);

// The note printed before an image is written ("WRITING PBM FILE").
const char* encoder_note(image_format format, int planes);

// Whether the format overwrites bytes written earlier, which an output
// that cannot be taken back must hold until the end.
bool encoder_patches(image_format format);

// The size of the whole image in the form when it can be told ahead (to
// take room for holding it at once), else 0.
std::uint64_t encoder_output_bytes(const output_form& form, unsigned long width,
                                   unsigned long height, int planes);

// Upper bound of the memory the encoder charges while it runs; SIZE_MAX
// when it overflows or the format cannot hold the image.
std::size_t encoder_memory_bytes(image_format format, unsigned long width, unsigned long height,
                                 int planes);

// Why the format cannot hold an image of this size, or nullptr when it
// can. A height of 0 is not judged (a stream whose height is not yet
// known).
const char* encoder_size_problem(image_format format, unsigned long width, unsigned long height,
                                 int planes);

// Starts an image, its header written; its memory is charged to ledger
// as it is taken. False, with nothing more written, when that failed:
// encoder_out_of_memory then tells whether the ledger refused memory.
// planes 1: bi-level; 2 to 16: gray.
bool encoder_begin(image_encoder& encoder, const output_form& form, const byte_sink& sink,
                   memory_ledger& ledger, unsigned long width, unsigned long height, int planes);
// planes 1: packed rows, row_bytes(width) bytes, leftmost pixel in the top
// bit, 1 black.
bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed);
// planes 2 to 16: samples 0 to 2^planes - 1 in the third component.
bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row);
// planes 2 to 16: samples 0 to 2^planes - 1, a byte each (up to 8 planes)
// or a uint16_t each in the machine's byte order; records, width of them,
// hold them on their way where the format takes records.
bool encoder_put_gray_samples(image_encoder& encoder, const unsigned char* samples,
                              gray_pixel* records);
// Ends the image; its memory goes back to the ledger.
bool encoder_finish(image_encoder& encoder);

// Why the encoder failed: the ledger refused it memory; and its own
// words, "" when it has none (the sink refused bytes).
bool encoder_out_of_memory(const image_encoder& encoder);
const char* encoder_message(const image_encoder& encoder);

#endif
