#include "conversion/formats/image_encoder.h"

#include <strings.h>

#include <cstring>

namespace {

image_layout layout_of(unsigned long width, unsigned long height, int planes)
{
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), planes};
}

// Everything the encoder holds goes, its memory back to the ledger.
void stop(image_encoder& encoder)
{
    if (encoder.running) {
        if (encoder.format == image_format::png)
            png_abandon(encoder.png);
        else if (encoder.format == image_format::tiff)
            tiff_abandon(encoder.tiff);
        encoder.running = false;
    }
    if (encoder.ledger != nullptr) {
        ledger_release(*encoder.ledger, encoder.charged);
        encoder.charged = 0;
    }
}

}

image_encoder::~image_encoder()
{
    stop(*this);
}

image_format format_for_name(const char* name)
{
    const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr;
    if (dot == nullptr || std::strchr(dot, '/') != nullptr)
        return image_format::pnm;
    if (strcasecmp(dot, ".png") == 0)
        return image_format::png;
    if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0)
        return image_format::tiff;
    return image_format::pnm;
}

const char* encoder_note(image_format format, int planes)
{
    switch (format) {
    case image_format::png:
        return "WRITING PNG FILE";
    case image_format::tiff:
        return "WRITING TIFF FILE";
    case image_format::pnm:
        break;
    }
    return planes == 1 ? "WRITING PBM FILE" : "WRITING PGM FILE";
}

bool encoder_patches(image_format format)
{
    return format == image_format::tiff;
}

std::uint64_t encoder_output_bytes(image_format format, unsigned long width, unsigned long height,
                                   int planes)
{
    return format == image_format::pnm ? raster_image_bytes(width, height, planes) : 0;
}

std::size_t encoder_memory_bytes(image_format format, unsigned long width, unsigned long height,
                                 int planes)
{
    switch (format) {
    case image_format::png:
        return png_encoder_bytes(layout_of(width, height, planes));
    case image_format::tiff:
        return tiff_encoder_bytes(layout_of(width, height, planes));
    case image_format::pnm:
        break;
    }
    return 0;
}

bool encoder_begin(image_encoder& encoder, image_format format, const byte_sink& sink,
                   memory_ledger& ledger, unsigned long width, unsigned long height, int planes,
                   bool& out_of_room)
{
    stop(encoder);
    encoder.format = format;
    encoder.sink = sink;
    encoder.width = width;
    encoder.height = height;
    encoder.planes = planes;
    encoder.maxval = raster_maxval_for_bits(planes);
    encoder.ledger = &ledger;
    std::size_t memory = encoder_memory_bytes(format, width, height, planes);
    if (!ledger_charge(ledger, memory)) {
        out_of_room = true;
        return false;
    }
    encoder.charged = memory;
    encoder.running = true;
    switch (format) {
    case image_format::png:
        return png_begin(encoder.png, layout_of(width, height, planes), sink);
    case image_format::tiff:
        return tiff_begin(encoder.tiff, layout_of(width, height, planes), sink);
    case image_format::pnm:
        break;
    }
    if (planes == 1)
        return raster_begin_bitmap(sink, width, height, 0);
    return raster_begin_image(sink, width, height, encoder.maxval, raster_gray_type, 0);
}

bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed)
{
    switch (encoder.format) {
    case image_format::png:
        return png_put_bitmap_row(encoder.png, packed);
    case image_format::tiff:
        return tiff_put_bitmap_row(encoder.tiff, packed);
    case image_format::pnm:
        break;
    }
    return raster_put_packed_bitmap_row(encoder.sink, packed, encoder.width, 0);
}

bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row)
{
    switch (encoder.format) {
    case image_format::png:
        return png_put_gray_row(encoder.png, row);
    case image_format::tiff:
        return tiff_put_gray_row(encoder.tiff, row);
    case image_format::pnm:
        break;
    }
    return raster_put_image_row(encoder.sink, row, encoder.width, encoder.maxval,
                                raster_gray_type, 0);
}

bool encoder_finish(image_encoder& encoder)
{
    bool finished = true;
    if (encoder.running) {
        if (encoder.format == image_format::png)
            finished = png_finish(encoder.png);
        else if (encoder.format == image_format::tiff)
            finished = tiff_finish(encoder.tiff);
        encoder.running = false;
    }
    stop(encoder);
    return finished;
}
