// The TIFF writer's parts that do not write the file: the sample depth,
// the strips, the choice of BigTIFF, the rows put into a strip and the G4
// strips our coder makes.
#ifndef UNJBIG_TIFF_COMMON_H
#define UNJBIG_TIFF_COMMON_H

#include "conversion/formats/tiff.h"

#include <cstddef>
#include <cstdint>

// 1 for bi-level images; 8 or 16 bits per gray sample.
int tiff_depth_for(int planes);

std::size_t tiff_row_bytes(std::uint32_t width, int depth);

std::uint64_t tiff_strip_count(std::uint32_t height, std::uint32_t strip_rows);

// Whether the file might pass 4 GiB, so that it must be BigTIFF.
bool tiff_needs_bigtiff(const image_layout& layout, std::uint32_t strip_rows);

// The Deflate level, within 1..9.
int tiff_deflate_level(const tiff_encoder& settings);

// The bytes G4 strips take on their way: the coder's change lists and a
// buffer for the coded bytes; SIZE_MAX when that overflows.
std::size_t tiff_g4_bytes(std::uint32_t width);

// Takes the G4 coder's memory and buffer; false when they cannot be had.
bool tiff_start_g4(tiff_encoder& encoder);
void tiff_release_g4(tiff_encoder& encoder);

// Codes a strip of count bi-level rows with our G4 coder, handing the
// bytes on in pieces to append (strip, encoder.coded, bytes); false when
// append failed.
using coded_append = bool (*)(tiff_encoder& encoder, std::uint32_t strip, std::size_t bytes);
bool tiff_code_g4_strip(tiff_encoder& encoder, std::uint32_t strip, const unsigned char* rows,
                        std::uint32_t count, coded_append append);

// The row puts and the state of a run.
void tiff_reset(tiff_encoder& encoder, const image_layout& layout, byte_sink sink);
bool tiff_takes_row(const tiff_encoder& encoder);
// Copies or scales the row into the ring's slot (planes == 1: packed
// bytes, the pad bits cleared; else gray pixels).
void tiff_fill_slot(tiff_encoder& encoder, const void* row);

#endif
