// TIFF output, written strip by strip as the rows are decoded, never
// holding the image: the header, strips and directory written here, with
// zlib for Deflate. libtiff, which the tests read the files back with,
// would load a dozen libraries at every start of the tool, PBM runs
// included (README, Performance).
//
// A bi-level image is stored as CCITT Group 4, WhiteIsZero (the packed
// rows' bits as they are, 1 black), coded by our own coder (g4.h):
// libtiff's coder gives the same bytes with three times the instructions.
// An image of P planes is stored with 8 bits per sample (P <= 8) or 16
// (P 9..16), BlackIsZero, each sample's bits repeated from the top to
// fill the depth (stored >> (depth - P) is the sample), compressed with
// Deflate and the horizontal predictor. A file that might pass 4 GiB is
// written as BigTIFF. Samples and header are in the machine's byte order.
//
// Bytes go to the byte sink at the end of what was written (write) and,
// for the header's pointer to the directory, below it (patch); nothing is
// read back. Every function returns false once the sink refused bytes or
// the library failed; then only tiff_abandon is left to call. Nothing
// here exits, aborts or prints. With a worker, the sink is called on the
// worker's thread between tiff_begin and tiff_finish (on the caller's
// before and after): never from two threads at once, but not always from
// the caller's.
#ifndef UNJBIG_TIFF_H
#define UNJBIG_TIFF_H

#include "conversion/formats/g4.h"
#include "conversion/formats/image_layout.h"
#include "conversion/formats/row_ring.h"
#include "conversion/memory/ledger.h"
#include "raster/byte_sink.h"

#include <cstddef>
#include <cstdint>

struct z_stream_s;

struct tiff_encoder {
    // Choices, read by tiff_begin; the defaults were chosen by
    // measurement (bench/encode_rows.cpp, README's Performance).
    // Rows of a strip; 0: the encoder's choice for the layout.
    std::uint32_t strip_rows = 0;
    // Deflate's level for gray images, 1 (fastest) .. 9 (smallest).
    int deflate_level = 1;
    // Compress on a worker thread beside the caller, when the process
    // may use more than one processor.
    bool use_worker = true;
    // Write BigTIFF even where classic TIFF would do (the tests' way to
    // see BigTIFF written without a 4 GiB image).
    bool always_bigtiff = false;

    // The run's state; its memory charged to the ledger.
    image_layout layout {};
    byte_sink sink {};
    memory_ledger* ledger = nullptr;
    row_ring ring {};
    std::uint32_t rows_per_strip = 0;
    std::uint32_t next_strip = 0;
    sample_scaling scaling {};
    int depth = 1;
    std::uint32_t rows_given = 0;
    g4_coder g4 {};
    charged_buffer g4_memory;
    charged_buffer coded_memory;
    unsigned char* coded = nullptr; // compressed bytes of a strip on their way out
    std::size_t coded_capacity = 0;
    std::uint64_t end = 0;      // bytes given to the sink so far
    // Where each strip starts and its bytes, zlib's stream for gray
    // strips, the header's kind.
    charged_buffer strip_tables;
    std::uint64_t* strip_offsets = nullptr;
    std::uint64_t* strip_sizes = nullptr;
    charged_buffer deflate_memory;
    z_stream_s* deflate = nullptr;
    bool bigtiff = false;
    bool sink_failed = false;
    bool out_of_memory = false; // the ledger refused memory the encoder asked for
    bool failed = false;
    char message[160] = {}; // the first error, if any
};

// Why TIFF cannot hold this layout, or nullptr when it can.
const char* tiff_layout_problem(const image_layout& layout);

// Rows per strip the encoder chooses for the layout.
std::uint32_t tiff_strip_rows(const image_layout& layout, const tiff_encoder& settings);

// Upper bound of the memory the encoder charges between tiff_begin and
// tiff_finish or tiff_abandon, for the settings in encoder (its defaults
// when given none): the compressor's state, the strip tables, the coder's
// and compressor's buffers, the rows on their way, the worker's stack. A
// run judges by it whether an image can be written before it decodes
// any; the tests hold every encoder's peak charge to it. SIZE_MAX when it
// overflows.
std::size_t tiff_encoder_bytes(const image_layout& layout);
std::size_t tiff_encoder_bytes(const image_layout& layout, const tiff_encoder& settings);

// Writes the TIFF header, the encoder's memory charged to ledger. The
// height is the image's real height: exactly that many rows follow.
bool tiff_begin(tiff_encoder& encoder, const image_layout& layout, byte_sink sink,
                memory_ledger& ledger);

// planes == 1: row_bytes(width) bytes, leftmost pixel in the top
// bit, 1 black; bits beyond the width are not looked at.
bool tiff_put_bitmap_row(tiff_encoder& encoder, const unsigned char* packed);

// planes 2..16: width pixels, the sample in .b.
bool tiff_put_gray_row(tiff_encoder& encoder, const gray_pixel* row);

// After the last row: writes the last strip and the directory and
// releases everything.
bool tiff_finish(tiff_encoder& encoder);

// Releases everything after a failure (or instead of finishing); writes
// nothing more. Safe to call at any time and more than once.
void tiff_abandon(tiff_encoder& encoder);

#endif
