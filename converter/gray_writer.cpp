// Writes all planes of a multi-plane image as one PGM.
//
// The decoder merges each pixel's plane bits into B = ceil(P / 8) bytes,
// most significant byte first, so a pixel's sample is its bytes read as one
// big-endian number. PGM samples stop at 16 bits: an image of more planes
// has no faithful PGM form and is refused before anything is written.
#include "converter.h"
#include "raster.h"

#include <cstdlib>
#include <cstring>

// Where the collector puts the next byte of the merged image. The gray
// writer runs once per process, so it starts at 0 for it.
std::size_t merged_offset = 0;

namespace {

constexpr int pgm_max_planes = 16;

// The decoder's collector: appends each piece of the merged image it hands
// over at merged_offset of the buffer given as its target.
void gather_pixel_bytes(unsigned char* start, std::size_t len, void* target)
{
    std::memcpy(static_cast<unsigned char*>(target) + merged_offset, start, len);
    merged_offset += len;
}

[[noreturn]] void out_of_memory(const char* input_name)
{
    raster_fatal("Problem with input file '%s': %s\n", input_name,
                 jbg_strerror(JBG_ENOMEM));
}

// The rows come from raster_alloc_row zeroed, so only the sample component
// is ever set.
void fill_row_8bit(const unsigned char* pixels, unsigned long width,
                   gray_pixel* row)
{
    for (unsigned long x = 0; x < width; ++x)
        row[x].b = pixels[x];
}

void fill_row_16bit(const unsigned char* pixels, unsigned long width,
                    gray_pixel* row)
{
    for (unsigned long x = 0; x < width; ++x)
        row[x].b = static_cast<std::uint32_t>(pixels[2 * x]) << 8 |
                   pixels[2 * x + 1];
}

}

void write_gray(const jbg_dec_state* state, int use_gray_code,
                unsigned long width, unsigned long height,
                unsigned long maxval, int bytes_per_pixel,
                const char* input_name, std::FILE* out)
{
    int planes = jbg_dec_getplanes(state);
    if (planes > pgm_max_planes)
        raster_fatal("Image has %d planes; PGM holds at most 16. "
                     "Use -p to extract one plane.\n", planes);

    raster_note("WRITING PGM FILE");
    // The decoder still holds its planes while the merged copy exists.
    std::size_t merged_bytes = 0;
    if (__builtin_mul_overflow(width, height, &merged_bytes) ||
        __builtin_mul_overflow(merged_bytes,
                               static_cast<std::size_t>(bytes_per_pixel),
                               &merged_bytes) ||
        !memory_fits(decoder_plane_bytes(state), true, merged_bytes))
        out_of_memory(input_name);
    auto* merged = static_cast<unsigned char*>(
        std::malloc(merged_bytes == 0 ? 1 : merged_bytes));
    if (merged == nullptr)
        out_of_memory(input_name);
    jbg_dec_merge_planes(state, use_gray_code, gather_pixel_bytes, merged);

    raster_begin_image(out, width, height, maxval, raster_gray_type, 0);
    auto* row = static_cast<gray_pixel*>(raster_alloc_row(width, sizeof(gray_pixel)));
    const std::size_t stride = width * static_cast<std::size_t>(bytes_per_pixel);
    for (unsigned long y = 0; y < height; ++y) {
        const unsigned char* pixels = merged + y * stride;
        if (bytes_per_pixel == 1)
            fill_row_8bit(pixels, width, row);
        else
            fill_row_16bit(pixels, width, row);
        raster_put_image_row(out, row, width, maxval, raster_gray_type, 0);
    }
    raster_free_row(row);
    std::free(merged);
}
