#include "conversion/formats/tiff_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Strips of bi-level rows: G4 starts each strip afresh, so short strips
// cost size; long ones cost memory (the rows of a strip are held until
// it is compressed). Measured in bench/encode_rows.cpp.
constexpr std::uint32_t bitmap_strip_rows = 128;
// Gray strips hold about this many bytes before compression.
constexpr std::size_t gray_strip_target_bytes = 32u << 10;
// At most this many strips: two 8-byte table entries per strip are held
// in memory until the directory is written.
constexpr std::uint64_t max_strips = 1u << 16;

// Our G4 bytes go on in pieces of at least this many bytes.
constexpr std::size_t coded_piece_bytes = 32u << 10;

// The file's size is not known before the end, so the choice between
// classic TIFF (offsets of 32 bits) and BigTIFF is made on the worst case.
// G4 codes a row as modes that each move past at least one change of
// colour: vertical (at most 7 bits for one change), horizontal (3 bits and
// two run codes of at most 8 and 12 bits for two changes, in runs under 64
// pixels) and pass (4 bits, at most one for two changes of the row above):
// with a change at every pixel, under 14 bits a pixel, counted here as 2
// bytes. Deflate adds a few bytes for every 16 KiB it takes.
constexpr std::uint64_t classic_tiff_max_bytes = 0xffffffffu;

std::size_t coded_capacity_for(std::uint32_t width)
{
    return size_plus(coded_piece_bytes, g4_row_bound(width));
}

}

int tiff_depth_for(int planes)
{
    if (planes == 1)
        return 1;
    return planes <= 8 ? 8 : 16;
}

std::size_t tiff_row_bytes(std::uint32_t width, int depth)
{
    if (depth == 1)
        return row_bytes(width);
    return size_times(width, static_cast<std::size_t>(depth / 8));
}

std::uint64_t tiff_strip_count(std::uint32_t height, std::uint32_t strip_rows)
{
    return (std::uint64_t {height} + strip_rows - 1) / strip_rows;
}

bool tiff_needs_bigtiff(const image_layout& layout, std::uint32_t strip_rows)
{
    const int depth = tiff_depth_for(layout.planes);
    const std::uint64_t pixels = std::uint64_t {layout.width} * layout.height;
    const std::uint64_t strips = tiff_strip_count(layout.height, strip_rows);
    // In long double: 2 x width x height alone may pass 2^64.
    const long double data = depth == 1
                                 ? 2.0L * pixels
                                 : static_cast<long double>(pixels) * (depth / 8) * 1.01L +
                                       64.0L * strips;
    const long double directory = 16.0L * strips + 4096.0L;
    return data + directory > classic_tiff_max_bytes;
}

int tiff_deflate_level(const tiff_encoder& settings)
{
    return std::clamp(settings.deflate_level, 1, 9);
}

const char* tiff_layout_problem(const image_layout& layout)
{
    if (!layout_is_valid(layout))
        return "the image has no pixels or more than 16 planes";
    if (tiff_row_bytes(layout.width, tiff_depth_for(layout.planes)) == SIZE_MAX)
        return "a row of the image does not fit in memory";
    return nullptr;
}

std::uint32_t tiff_strip_rows(const image_layout& layout, const tiff_encoder& settings)
{
    std::uint32_t rows = settings.strip_rows;
    if (rows == 0) {
        const std::size_t row_bytes = tiff_row_bytes(layout.width, tiff_depth_for(layout.planes));
        rows = layout.planes == 1
                   ? bitmap_strip_rows
                   : static_cast<std::uint32_t>(std::max<std::size_t>(
                         1, std::min<std::size_t>(gray_strip_target_bytes / row_bytes, UINT32_MAX)));
        // Few strips for very tall images: their table is held in memory.
        rows = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            rows, (std::uint64_t {layout.height} + max_strips - 1) / max_strips));
    }
    return std::max<std::uint32_t>(1, std::min(rows, std::max<std::uint32_t>(1, layout.height)));
}

std::size_t tiff_g4_bytes(std::uint32_t width)
{
    return size_plus(g4_memory_bytes(width), coded_capacity_for(width));
}

bool tiff_start_g4(tiff_encoder& encoder)
{
    const std::uint32_t width = encoder.layout.width;
    if (tiff_g4_bytes(width) == SIZE_MAX)
        return false;
    encoder.g4_memory = charge_buffer(*encoder.ledger, g4_memory_bytes(width));
    encoder.coded_capacity = coded_capacity_for(width);
    encoder.coded_memory = charge_buffer(*encoder.ledger, encoder.coded_capacity);
    encoder.coded = encoder.coded_memory.data;
    return encoder.g4_memory.data != nullptr && encoder.coded != nullptr;
}

void tiff_release_g4(tiff_encoder& encoder)
{
    free_buffer(encoder.g4_memory);
    free_buffer(encoder.coded_memory);
    encoder.coded = nullptr;
}

bool tiff_code_g4_strip(tiff_encoder& encoder, std::uint32_t strip, const unsigned char* rows,
                        std::uint32_t count, coded_append append)
{
    const std::size_t bound = g4_row_bound(encoder.layout.width);
    g4_start(encoder.g4, encoder.layout.width, encoder.g4_memory.data);
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (encoder.coded_capacity - used < bound) {
            if (!append(encoder, strip, used))
                return false;
            used = 0;
        }
        used += g4_put_row(encoder.g4, rows + encoder.ring.row_bytes * i, encoder.coded + used);
    }
    if (encoder.coded_capacity - used < bound) {
        if (!append(encoder, strip, used))
            return false;
        used = 0;
    }
    used += g4_finish(encoder.g4, encoder.coded + used);
    return append(encoder, strip, used);
}

void tiff_reset(tiff_encoder& encoder, const image_layout& layout, byte_sink sink)
{
    encoder.layout = layout;
    encoder.sink = sink;
    encoder.rows_given = 0;
    encoder.next_strip = 0;
    encoder.end = 0;
    encoder.sink_failed = false;
    encoder.failed = false;
    encoder.message[0] = '\0';
}

bool tiff_takes_row(const tiff_encoder& encoder)
{
    return !encoder.failed && encoder.ring.memory.data != nullptr &&
           encoder.rows_given < encoder.layout.height;
}

void tiff_fill_slot(tiff_encoder& encoder, const void* row)
{
    unsigned char* out = ring_slot(encoder.ring);
    const std::uint32_t width = encoder.layout.width;
    if (encoder.depth == 1) {
        const std::size_t bytes = encoder.ring.row_bytes;
        std::memcpy(out, row, bytes);
        out[bytes - 1] &= last_byte_mask(width);
    } else if (encoder.depth == 8) {
        scale_row_to_bytes(static_cast<const gray_pixel*>(row), width, encoder.scaling, out);
    } else {
        scale_row_to_words(static_cast<const gray_pixel*>(row), width, encoder.scaling,
                           reinterpret_cast<std::uint16_t*>(out));
    }
}
