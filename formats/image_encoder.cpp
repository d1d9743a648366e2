/*
 * Passes an image straight through to the raster functions: encoder_begin stores the sink, width
 * and maxval that the row calls reuse, so it must come first. The plane count alone picks bitmap
 * or gray; the format is stored but not consulted.
 */
#include "formats/image_encoder.h"

const char* encoder_note(image_format, int planes)
{
    return planes == 1 ? "WRITING PBM FILE" : "WRITING PGM FILE";
}

bool encoder_patches(image_format)
{
    return false;
}

std::uint64_t encoder_output_bytes(image_format, unsigned long width, unsigned long height,
                                   int planes)
{
    return raster_image_bytes(width, height, planes);
}

std::size_t encoder_memory_bytes(image_format, unsigned long, int)
{
    // No row is kept between calls, so there is nothing to charge.
    return 0;
}

bool encoder_begin(image_encoder& encoder, image_format format, const byte_sink& sink,
                   unsigned long width, unsigned long height, int planes)
{
    encoder.format = format;
    encoder.sink = sink;
    encoder.width = width;
    encoder.height = height;
    encoder.planes = planes;
    encoder.maxval = raster_maxval_for_bits(planes);
    if (planes == 1)
        return raster_begin_bitmap(sink, width, height, 0);
    return raster_begin_image(sink, width, height, encoder.maxval, raster_gray_type, 0);
}

// The plane count is not checked here: call this only after beginning with planes 1.
bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed)
{
    return raster_put_packed_bitmap_row(encoder.sink, packed, encoder.width, 0);
}

bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row)
{
    return raster_put_image_row(encoder.sink, row, encoder.width, encoder.maxval,
                                raster_gray_type, 0);
}

bool encoder_finish(image_encoder&)
{
    // Rows are not counted against height; giving exactly that many is up to the caller.
    return true;
}
