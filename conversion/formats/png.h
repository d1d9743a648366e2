// PNG output through libpng: grayscale (colour type 0), written row by row
// as the rows are decoded, never holding the image.
//
// A bi-level image is stored at bit depth 1, black 0 (the packed rows'
// bits inverted). An image of P planes is stored at the smallest depth of
// 2, 4, 8 and 16 that holds P bits, each sample's bits repeated from the
// top to fill the depth, with an sBIT chunk of P when P is below it: a
// viewer shows the full range, and stored >> (depth - P) is the sample.
//
// Every function returns false once the sink refused bytes or the library
// failed; then only png_abandon is left to call. Nothing here exits,
// aborts or jumps past the caller.
//
// With a worker, the sink is called on the worker's thread between
// png_begin and png_finish (on the caller's before and after): never from
// two threads at once, but not always from the caller's.
#ifndef UNJBIG_PNG_H
#define UNJBIG_PNG_H

#include "raster/byte_sink.h"
#include "conversion/formats/image_layout.h"
#include "conversion/formats/row_ring.h"

#include <cstddef>
#include <cstdint>

struct png_struct_def;
struct png_info_def;

struct png_encoder {
    // Choices, read by png_begin; the defaults were chosen by measurement
    // (bench/encode_rows.cpp, README's Performance).
    // zlib's strategy (0 default, 1 filtered, 2 Huffman only, 3 run
    // lengths) and level. Run lengths take the fewest bytes for text pages
    // and gray pictures and are the fastest; for sparse line drawings the
    // default strategy at level 1 takes about a quarter fewer bytes and
    // 20 % more time.
    int zlib_strategy = 3;
    int zlib_level = 1;
    // Gray images: PNG's row filter, 0 none .. 4 Paeth, or -1 for
    // libpng's choice among all five for every row. Bi-level rows are
    // never filtered: the filters work on bytes, not on pixels of a bit.
    int gray_filter = 1;
    // Compress on a worker thread beside the caller, when the process
    // may use more than one processor.
    bool use_worker = true;

    // The run's state.
    image_layout layout {};
    byte_sink sink {};
    png_struct_def* png = nullptr;
    png_info_def* info = nullptr;
    // libpng's and zlib's memory, each block charged as they ask for it.
    memory_ledger* ledger = nullptr;
    row_ring ring {};
    int depth = 1;
    sample_scaling scaling {};
    std::uint32_t rows_given = 0;
    bool sink_failed = false;
    bool out_of_memory = false; // the ledger refused memory the encoder asked for
    bool failed = false;
    char message[128] = {}; // the first error, if any
};

// Why PNG cannot hold this layout, or nullptr when it can.
const char* png_layout_problem(const image_layout& layout);

// Upper bound of the memory the encoder charges between png_begin and
// png_finish or png_abandon, for the settings in encoder (its defaults
// when given none): the library's state, the compressor's and the rows
// on their way, and the worker's stack. A run judges by it whether an
// image can be written before it decodes any; the tests hold every
// encoder's peak charge to it. SIZE_MAX when it overflows.
std::size_t png_encoder_bytes(const image_layout& layout);
std::size_t png_encoder_bytes(const image_layout& layout, const png_encoder& settings);

// Writes the PNG signature and header chunks, the encoder's memory
// charged to ledger. The height is the image's real height: exactly that
// many rows follow.
bool png_begin(png_encoder& encoder, const image_layout& layout, byte_sink sink,
               memory_ledger& ledger);

// planes == 1: row_bytes(width) bytes, leftmost pixel in the top
// bit, 1 black; bits beyond the width are not looked at.
bool png_put_bitmap_row(png_encoder& encoder, const unsigned char* packed);

// planes 2..16: width pixels, the sample in .b.
bool png_put_gray_row(png_encoder& encoder, const gray_pixel* row);

// After the last row: writes the end of the file and releases everything.
bool png_finish(png_encoder& encoder);

// Releases everything after a failure (or instead of finishing); writes
// nothing more. Safe to call at any time and more than once.
void png_abandon(png_encoder& encoder);

#endif
