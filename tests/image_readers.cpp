/*
 * Decodes a PNG or TIFF held in memory into a plain list of samples plus the header fields tests
 * compare. Each reader hands its library callbacks that serve bytes from the caller's vector
 * through a small cursor struct, so the vector must outlive the call. Library errors land in the
 * result's error text, and ok turns true only after the last row was read. Both readers share one
 * unpacking routine for packed rows, which takes one sample per pixel.
 */
#include "image_readers.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Samples of one row of depth bits each, most significant first.
void unpack_row(const unsigned char* row, std::uint32_t width, int depth,
                std::vector<std::uint32_t>& samples)
{
    // Stops at width, so padding bits at the end of a row are never taken for samples.
    for (std::uint32_t x = 0; x < width; ++x) {
        if (depth == 16) {
            samples.push_back(static_cast<std::uint32_t>(row[2 * x] << 8 | row[2 * x + 1]));
        } else {
            std::size_t bit = std::size_t {x} * depth;
            // Works for depths 1, 2, 4 and 8, where no sample straddles two bytes. With depth 2
            // and x 5, bit is 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
            samples.push_back(row[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1));
        }
    }
}

struct png_reading {
    const std::vector<unsigned char>* bytes;
    std::size_t at = 0;
    decoded* result;
};

void png_read_bytes(png_structp png, png_bytep out, std::size_t count)
{
    auto* reading = static_cast<png_reading*>(png_get_io_ptr(png));
    // Compared with what remains, not by adding to the position, which could overflow. png_error
    // does not return, so the copy below never runs short.
    if (count > reading->bytes->size() - reading->at)
        png_error(png, "the file ends early");
    std::memcpy(out, reading->bytes->data() + reading->at, count);
    reading->at += count;
}

// libpng requires its error handler not to return, so this keeps the text and jumps back to the
// setjmp in read_png.
void png_read_error(png_structp png, png_const_charp text)
{
    static_cast<decoded*>(png_get_error_ptr(png))->error = text;
    png_longjmp(png, 1);
}

void png_read_warning(png_structp, png_const_charp) {}

}

decoded read_png(const std::vector<unsigned char>& bytes)
{
    decoded image;
    png_reading reading {&bytes, 0, &image};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &image, png_read_error,
                                             png_read_warning);
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> row;
    // Reached a second time, with 1, after any libpng error below: the result then keeps the
    // fields and rows read so far, with ok still false. The row buffer is declared above so that
    // the jump skips no destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return image;
    }
    png_set_read_fn(png, &reading, png_read_bytes);
    // Lifts libpng's default limit of a million pixels a side, which would refuse very wide or
    // tall images.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.depth = png_get_bit_depth(png, info);
    image.colour_type = png_get_color_type(png, info);
    png_color_8p significant = nullptr;
    if (png_get_sBIT(png, info, &significant) != 0)
        image.significant_bits = significant->gray;
    // No transformation is requested, so rows arrive packed as stored and this size fits them.
    row.resize(png_get_rowbytes(png, info));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        unpack_row(row.data(), image.width, image.depth, image.samples);
    }
    // Reads on to the end of the file, so damage after the last row is an error too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    image.ok = true;
    return image;
}

namespace {

struct tiff_reading {
    const std::vector<unsigned char>* bytes;
    std::uint64_t at = 0;
};

tmsize_t tiff_read_bytes(thandle_t owner, void* out, tmsize_t size)
{
    auto& reading = *static_cast<tiff_reading*>(owner);
    // A seek may have left the position past the end; that counts as nothing available, where a
    // plain subtraction would wrap.
    std::uint64_t available = reading.at < reading.bytes->size() ? reading.bytes->size() - reading.at : 0;
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(available, static_cast<std::uint64_t>(size)));
    std::memcpy(out, reading.bytes->data() + reading.at, count);
    reading.at += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t tiff_write_nothing(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t owner, toff_t offset, int whence)
{
    auto& reading = *static_cast<tiff_reading*>(owner);
    std::uint64_t base = whence == SEEK_CUR ? reading.at : whence == SEEK_END ? reading.bytes->size() : 0;
    // A negative offset arrives as a huge unsigned value, and the sum wraps to the right place:
    // from 10, an offset of -4 gives 6.
    reading.at = base + offset;
    return reading.at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t owner) { return static_cast<tiff_reading*>(owner)->bytes->size(); }
// Zero means no mapping, so libtiff fetches everything through tiff_read_bytes.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_read_error(TIFF*, void* owner, const char* module, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<decoded*>(owner)->error = std::string(module != nullptr ? module : "") + ": " + text;
    // Nonzero tells libtiff the error is dealt with, which keeps it from the global handler as
    // well.
    return 1;
}

}

decoded read_tiff(const std::vector<unsigned char>& bytes)
{
    decoded image;
    tiff_reading reading {&bytes, 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_read_error, &image);
    TIFF* file = TIFFClientOpenExt("test", "rm", &reading, tiff_read_bytes, tiff_write_nothing,
                                   tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (file == nullptr)
        return image;
    // libtiff stores these tags through 16-bit pointers, so they cannot go straight into the
    // result's int fields.
    std::uint16_t depth = 0, photometric = 0, compression = 0, predictor = 0;
    TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(file, TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &depth);
    TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &photometric);
    // The defaulted getter fills in the standard's value when the tag is absent, such as 1 for no
    // compression.
    TIFFGetFieldDefaulted(file, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(file, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(file, TIFFTAG_ROWSPERSTRIP, &image.rows_per_strip);
    image.depth = depth;
    image.photometric = photometric;
    image.compression = compression;
    image.predictor = predictor;
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize64(file)));
    bool ok = true;
    for (std::uint32_t y = 0; ok && y < image.height; ++y) {
        // A failed row ends the loop only after its samples are appended, so they mean something
        // only when ok is true.
        ok = TIFFReadScanline(file, row.data(), y, 0) == 1;
        if (depth == 16) {
            // libtiff gives the samples in the machine's order.
            for (std::uint32_t x = 0; x < image.width; ++x) {
                std::uint16_t v;
                // unpack_row would take the high byte first and, on a little-endian machine, turn
                // 0x1234 into 0x3412.
                std::memcpy(&v, &row[2 * x], 2);
                image.samples.push_back(v);
            }
        } else {
            unpack_row(row.data(), image.width, depth, image.samples);
        }
    }
    TIFFClose(file);
    image.ok = ok;
    return image;
}

