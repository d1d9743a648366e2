// Portable-map support layer: start-up, messages, rows, PBM and PGM output.
#ifndef RASTER_H
#define RASTER_H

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

// Runs first. Takes the layer's own arguments out of the vector (lowering
// *argc); element 0 stays the program's name. Those arguments are --help,
// --version, --plain and --quiet, each taken only as a whole argument and
// only ahead of the first other argument that starts with "--", so that
// "--" keeps ending the options for the program.
void raster_init(int* argc, char** argv);

// Texts the program supplies and raster_init prints on standard output
// for --help and --version, before exiting with status 0.
extern const char* const program_help_text;
extern const char* const program_version_text;

// Prints "<program>: <message>" on stderr and exits with status 1.
[[noreturn]] void raster_fatal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Prints "<program>: <text>" and a newline on stderr.
void raster_note(const char* text);

// 2^bits - 1.
unsigned long raster_maxval_for_bits(int bits);

// A row of count elements of size bytes each; fatal when it cannot be had.
void* raster_alloc_row(std::size_t count, std::size_t size);
void raster_free_row(void* row);

// PBM: rows of one byte per pixel, 1 black and 0 white.
void raster_begin_bitmap(std::FILE* out, unsigned long width,
                         unsigned long height, int flag);
void raster_put_bitmap_row(std::FILE* out, const unsigned char* row,
                           unsigned long width, int flag);
// The same row given packed: (width + 7) / 8 bytes, leftmost pixel in the
// most significant bit, 1 black; bits beyond the width are ignored.
void raster_put_packed_bitmap_row(std::FILE* out, const unsigned char* packed,
                                  unsigned long width, int flag);

// PGM: rows of gray pixel records, the sample in the third component.
void raster_begin_image(std::FILE* out, unsigned long width,
                        unsigned long height, unsigned long maxval, int type,
                        int flag);
void raster_put_image_row(std::FILE* out, const gray_pixel* row,
                          unsigned long width, unsigned long maxval, int type,
                          int flag);

// Counts bytes of input as the program reads them. When stderr is a
// terminal, --quiet was not given and the run has gone on for a second,
// keeps one line there showing how much has been read (a share of the
// input when it is a regular file) and how fast. Cheap enough to call for
// every block read.
void raster_progress(std::FILE* input, std::size_t bytes);

// Erases the progress line, if one is shown. The layer's messages and
// raster_close do this first.
void raster_progress_clear();

// Flushes and closes the output; fatal when anything written was lost.
void raster_close(std::FILE* out);

#endif
