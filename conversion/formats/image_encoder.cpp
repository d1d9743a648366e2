/*
 * Passes one image at a time to the PNG, TIFF or PNM writer, chosen in each call by a switch on
 * the format. encoder_begin stores the form, sink and size that the row calls and encoder_finish
 * read later, so it has to come first. PNG and TIFF rows go on to their own encoders, which take
 * memory from the ledger; PNM rows are written straight to the sink. The running flag marks an
 * image begun and not yet ended, and stop uses it to decide whether there is an encoder to
 * abandon.
 */
#include "conversion/formats/image_encoder.h"

#include <algorithm>
#include <cstring>

namespace {

image_layout layout_of(unsigned long width, unsigned long height, int planes)
{
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), planes};
}

// Everything the encoder holds goes, its memory back to the ledger.
void stop(image_encoder& encoder)
{
    // Makes stop harmless to repeat: the destructor calls it even after encoder_finish or when no
    // image was ever begun.
    if (!encoder.running)
        return;
    if (encoder.form.format == image_format::png)
        png_abandon(encoder.png);
    else if (encoder.form.format == image_format::tiff)
        tiff_abandon(encoder.tiff);
    encoder.running = false;
}

// ASCII letters compared without case: the C library's strcasecmp would
// load the locale's tables at start-up for one comparison.
bool same_letters(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
    }
    // The loop ends at the shorter string's terminator, so this holds only when both end together:
    // ".tif" against ".tiff" leaves '\0' against 'f' and gives false.
    return *a == *b;
}

}

image_encoder::~image_encoder()
{
    stop(*this);
}

image_format format_for_name(const char* name)
{
    // Ends up at the last dot after the last slash. In "out.d/scan" the slash clears the dot found
    // earlier, so the directory's ending is not taken for the file's; a null name has no dot
    // either and gives pnm.
    const char* dot = nullptr;
    for (const char* c = name; c != nullptr && *c != '\0'; ++c) {
        if (*c == '.')
            dot = c;
        else if (*c == '/')
            dot = nullptr;
    }
    if (dot == nullptr)
        return image_format::pnm;
    if (same_letters(dot, ".png"))
        return image_format::png;
    if (same_letters(dot, ".tif") || same_letters(dot, ".tiff"))
        return image_format::tiff;
    return image_format::pnm;
}

namespace {

// A format's name in messages and its note, by the planes for PBM/PGM.
struct format_words {
    const char* name;
    const char* note;
};

format_words words_of(image_format format, int planes)
{
    switch (format) {
    case image_format::png:
        return {"PNG", "WRITING PNG FILE"};
    case image_format::tiff:
        return {"TIFF", "WRITING TIFF FILE"};
    case image_format::pnm:
        break;
    }
    return planes == 1 ? format_words {"PBM", "WRITING PBM FILE"}
                       : format_words {"PGM", "WRITING PGM FILE"};
}

}

const char* format_name(image_format format, int planes)
{
    return words_of(format, planes).name;
}

const char* encoder_note(image_format format, int planes)
{
    return words_of(format, planes).note;
}

bool encoder_patches(image_format format)
{
    return format == image_format::tiff;
}

std::uint64_t encoder_output_bytes(const output_form& form, unsigned long width,
                                   unsigned long height, int planes)
{
    // The size of PNG and TIFF output depends on how well the pixels compress, so it can't be told
    // from the dimensions.
    return form.format == image_format::pnm ? raster_image_bytes(width, height, planes, form.plain)
                                            : 0;
}

std::size_t encoder_memory_bytes(image_format format, unsigned long width, unsigned long height,
                                 int planes)
{
    switch (format) {
    case image_format::png:
        // Counts with the settings of a default png_encoder; for a changed filter or worker
        // choice, the overload taking settings gives the matching bound.
        return png_encoder_bytes(layout_of(width, height, planes));
    case image_format::tiff:
        return tiff_encoder_bytes(layout_of(width, height, planes));
    case image_format::pnm:
        break;
    }
    // PNM charges nothing to the ledger.
    return 0;
}

const char* encoder_size_problem(image_format format, unsigned long width, unsigned long height,
                                 int planes)
{
    // A height not yet known is judged as the smallest.
    image_layout layout = layout_of(width, height != 0 ? height : 1, planes);
    // layout_is_valid refuses a height of 0, so without the 1 put in above, PNG would report a
    // stream of unknown height as having no pixels.
    switch (format) {
    case image_format::png:
        return png_layout_problem(layout);
    case image_format::tiff:
        return tiff_layout_problem(layout);
    case image_format::pnm:
        break;
    }
    return nullptr;
}

bool encoder_begin(image_encoder& encoder, const output_form& form, const byte_sink& sink,
                   memory_ledger& ledger, unsigned long width, unsigned long height, int planes)
{
    // Must run before form is overwritten, because stop picks the encoder to abandon by the old
    // format. Going from TIFF to PNG, the TIFF encoder's memory would otherwise stay charged.
    stop(encoder);
    encoder.form = form;
    encoder.sink = sink;
    encoder.width = width;
    encoder.height = height;
    encoder.planes = planes;
    encoder.maxval = raster_maxval_for_bits(planes);
    // Set before the format's own begin, so that stop and encoder_finish still reach that encoder
    // when its begin fails.
    encoder.running = true;
    switch (form.format) {
    case image_format::png:
        return png_begin(encoder.png, layout_of(width, height, planes), sink, ledger);
    case image_format::tiff:
        return tiff_begin(encoder.tiff, layout_of(width, height, planes), sink, ledger);
    case image_format::pnm:
        break;
    }
    const int flag = form.plain ? 1 : 0;
    if (planes == 1)
        return raster_begin_bitmap(sink, width, height, flag);
    return raster_begin_image(sink, width, height, encoder.maxval, raster_gray_type, flag);
}

bool encoder_put_bitmap_row(image_encoder& encoder, const unsigned char* packed)
{
    switch (encoder.form.format) {
    case image_format::png:
        return png_put_bitmap_row(encoder.png, packed);
    case image_format::tiff:
        return tiff_put_bitmap_row(encoder.tiff, packed);
    case image_format::pnm:
        break;
    }
    // Rows are not counted for PNM here, so the caller must give exactly height of them; PNG
    // counts its own and fails on one too many.
    return raster_put_packed_bitmap_row(encoder.sink, packed, encoder.width,
                                        encoder.form.plain ? 1 : 0);
}

bool encoder_put_gray_row(image_encoder& encoder, const gray_pixel* row)
{
    switch (encoder.form.format) {
    case image_format::png:
        return png_put_gray_row(encoder.png, row);
    case image_format::tiff:
        return tiff_put_gray_row(encoder.tiff, row);
    case image_format::pnm:
        break;
    }
    return raster_put_image_row(encoder.sink, row, encoder.width, encoder.maxval,
                                raster_gray_type, encoder.form.plain ? 1 : 0);
}

bool encoder_put_gray_samples(image_encoder& encoder, const unsigned char* samples,
                              gray_pixel* records)
{
    // PGM takes a second byte per sample once maxval passes 255, which is from 9 planes (511) on.
    const bool wide = encoder.planes > 8;
    // On this path records is left untouched.
    if (encoder.form.format == image_format::pnm && !encoder.form.plain) {
        // PGM's binary samples are these: a byte each, or two, the high
        // one first.
        if (!wide)
            return encoder.sink.write(encoder.sink.owner, samples, encoder.width);
        unsigned char bytes[4096];
        for (unsigned long x = 0; x < encoder.width;) {
            // At most 2048 samples go in one write: a row of 5000 is sent as 2048, 2048 and 904.
            const std::size_t n = std::min<unsigned long>(sizeof bytes / 2, encoder.width - x);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t sample;
                // Copied rather than read through a cast pointer, since samples may not be aligned
                // for uint16_t. The shift below then yields the high byte on any machine: 0x0123
                // goes out as 01 23.
                std::memcpy(&sample, samples + 2 * (x + i), sizeof sample);
                bytes[2 * i] = static_cast<unsigned char>(sample >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(sample);
            }
            if (!encoder.sink.write(encoder.sink.owner, bytes, 2 * n))
                return false;
            x += n;
        }
        return true;
    }
    if (wide) {
        for (unsigned long x = 0; x < encoder.width; ++x) {
            std::uint16_t sample;
            std::memcpy(&sample, samples + 2 * x, sizeof sample);
            // The gray value belongs in the third component, the one the scaling functions read.
            records[x] = {0, 0, sample};
        }
    } else {
        for (unsigned long x = 0; x < encoder.width; ++x)
            records[x] = {0, 0, samples[x]};
    }
    // Plain PGM comes this way too, along with PNG and TIFF.
    return encoder_put_gray_row(encoder, records);
}

bool encoder_finish(image_encoder& encoder)
{
    // Stays true for PNM, whose write failures were already returned by the row calls, and when no
    // image is running.
    bool finished = true;
    if (encoder.running) {
        if (encoder.form.format == image_format::png)
            finished = png_finish(encoder.png);
        else if (encoder.form.format == image_format::tiff)
            finished = tiff_finish(encoder.tiff);
        // png_finish has released its encoder by now, on success or failure, so stop need not
        // abandon it again.
        encoder.running = false;
    }
    stop(encoder);
    return finished;
}

bool encoder_out_of_memory(const image_encoder& encoder)
{
    // The flag and the message outlive png_abandon and are reset by the next png_begin, so the
    // caller can ask after a failure.
    if (encoder.form.format == image_format::png)
        return encoder.png.out_of_memory;
    if (encoder.form.format == image_format::tiff)
        return encoder.tiff.out_of_memory;
    return false;
}

const char* encoder_message(const image_encoder& encoder)
{
    // Points into the encoder itself, so the text lasts no longer than the encoder and changes
    // when another image is begun.
    if (encoder.form.format == image_format::png)
        return encoder.png.message;
    if (encoder.form.format == image_format::tiff)
        return encoder.tiff.message;
    return "";
}
