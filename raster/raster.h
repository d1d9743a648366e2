// Portable-map support layer: the tool's messages on standard error, the
// progress line, and PBM and PGM written through a byte sink. Nothing here
// ends the process: a write that fails makes the call return false.
#ifndef RASTER_H
#define RASTER_H

#include "raster/byte_sink.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One pixel of a gray row; the tool puts the gray value in the third
// component and leaves the first two at 0.
struct gray_pixel {
    std::uint32_t r;
    std::uint32_t g;
    std::uint32_t b;
};

// Type code of the gray map: 'P' in the high byte, '2' in the low byte.
constexpr int raster_gray_type = 0x5032;

// Runs first: the program's name for messages (the last part of its
// path), and whether informational notes and the progress line are left
// out.
void raster_init(const char* program, bool quiet);

// The program's name as messages show it.
const char* raster_program();

// Prints "<program>: <message>" on stderr; a newline follows unless the
// message ends in one.
void raster_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "<program>: <text>" and a newline on stderr, unless quiet.
void raster_note(const char* text);

// 2^bits - 1.
unsigned long raster_maxval_for_bits(int bits);

// The writers' last argument, the flag, asks for the plain form of the
// image (P1, P2) when it is not 0, the binary form (P4, P5) when it is.

// PBM: rows given packed, row_bytes(width) bytes, leftmost pixel in the
// most significant bit, 1 black; bits beyond the width are ignored.
bool raster_begin_bitmap(const byte_sink& out, unsigned long width,
                         unsigned long height, int flag);
bool raster_put_packed_bitmap_row(const byte_sink& out, const unsigned char* packed,
                                  unsigned long width, int flag);

// PGM: rows of gray pixel records, the sample in the third component.
bool raster_begin_image(const byte_sink& out, unsigned long width,
                        unsigned long height, unsigned long maxval, int type,
                        int flag);
bool raster_put_image_row(const byte_sink& out, const gray_pixel* row,
                          unsigned long width, unsigned long maxval, int type,
                          int flag);

// The size in bytes of a whole PBM (planes 1) or PGM image as these
// functions write it, in the plain forms or not; 0 when it overflows.
std::uint64_t raster_image_bytes(unsigned long width, unsigned long height, int planes,
                                 bool plain);

// Counts bytes of input as the program reads them. When stderr is a
// terminal, the run is not quiet and it has gone on for a second, keeps
// one line there showing how much has been read (a share of the input
// when it is a regular file) and how fast. Cheap enough for every block.
void raster_progress(std::FILE* input, std::size_t bytes);

// The same line for a run over many images: done of total (0 when not
// known) and failed so far, and the time left by the pace so far. Shown
// by the same rules; cheap enough for every image.
void raster_progress_images(unsigned long long done, unsigned long long total,
                            unsigned long long failed);

// Erases the progress line, if one is shown; the layer's messages do this
// first. The second form is for signal handlers.
void raster_progress_clear();
void raster_progress_clear_on_signal();

#endif
