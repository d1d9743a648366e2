#include "formats/tiff.h"
#include "formats/tiff_common.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// libtiff's structures, directory and small allocations, with room to
// spare (about 12 KiB measured).
constexpr std::size_t library_fixed_bytes = 64u << 10;

// The Deflate codec's state, measured with libtiff 4.5 and libdeflate
// 1.14 (tests/formats_test.cpp checks it): about 470 KiB at level 1, 930
// KiB at levels 2 to 8 and 9.1 MiB from level 9, where libdeflate's
// slowest compressor takes over.
std::size_t deflate_state_bytes(int level)
{
    if (level <= 1)
        return 512u << 10;
    return level <= 8 ? 1u << 20 : 10u << 20;
}

// libtiff's G4 codec keeps tables of run lengths for a row, about 16 bytes
// for each pixel of its width (measured), and a reference row.
constexpr std::size_t library_g4_bytes_per_pixel = 17;

int on_library_error(TIFF*, void* owner, const char* module, const char* format, va_list args)
{
    // The first error is the cause; later ones follow from it (closing
    // a failed file reports that its directory could not be written).
    auto* encoder = static_cast<tiff_encoder*>(owner);
    if (encoder->message[0] != '\0')
        return 1;
    int n = std::snprintf(encoder->message, sizeof encoder->message, "%s: ",
                          module != nullptr ? module : "libtiff");
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof encoder->message)
        std::vsnprintf(encoder->message + n, sizeof encoder->message - n, format, args);
    return 1;
}

// Warnings would go to stderr; the caller reports what matters.
int on_library_warning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// libtiff's file: writes go to the sink, at its end or below it.
tmsize_t read_nothing(thandle_t, void*, tmsize_t)
{
    return -1;
}

bool append(tiff_encoder& encoder, const void* bytes, std::size_t count)
{
    if (!encoder.sink.write(encoder.sink.owner, bytes, count)) {
        encoder.sink_failed = true;
        return false;
    }
    encoder.end += count;
    return true;
}

tmsize_t write_at_position(thandle_t owner, void* bytes, tmsize_t size)
{
    auto& encoder = *static_cast<tiff_encoder*>(owner);
    if (encoder.failed || encoder.sink_failed || size < 0)
        return -1;
    auto count = static_cast<std::uint64_t>(size);
    const auto* from = static_cast<const unsigned char*>(bytes);
    // A seek past the end (libtiff puts its directory at an even offset)
    // leaves a gap, which is filled with zeros.
    static constexpr unsigned char zeros[64] = {};
    while (encoder.end < encoder.position) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(sizeof zeros, encoder.position - encoder.end));
        if (!append(encoder, zeros, n))
            return -1;
    }
    if (encoder.position < encoder.end) {
        std::uint64_t below = std::min(count, encoder.end - encoder.position);
        if (!encoder.sink.patch(encoder.sink.owner, encoder.position, from,
                                static_cast<std::size_t>(below))) {
            encoder.sink_failed = true;
            return -1;
        }
        from += below;
        count -= below;
        encoder.position += below;
    }
    if (count > 0 && !append(encoder, from, static_cast<std::size_t>(count)))
        return -1;
    encoder.position += count;
    return size;
}

toff_t seek_to(thandle_t owner, toff_t offset, int whence)
{
    auto& encoder = *static_cast<tiff_encoder*>(owner);
    std::uint64_t base = whence == SEEK_CUR ? encoder.position
                         : whence == SEEK_END ? encoder.end
                                              : 0;
    // Offsets relative to the current position or the end may be negative.
    std::uint64_t target = base + offset;
    if (whence != SEEK_SET && static_cast<std::int64_t>(offset) < 0 &&
        target > base)
        return static_cast<toff_t>(-1);
    encoder.position = target;
    return target;
}

int close_nothing(thandle_t)
{
    return 0;
}

toff_t size_so_far(thandle_t owner)
{
    return static_cast<tiff_encoder*>(owner)->end;
}

int map_nothing(thandle_t, void**, toff_t*)
{
    return 0;
}

void unmap_nothing(thandle_t, void*, toff_t) {}

// Our G4 bytes, appended to the strip by libtiff.
bool append_coded(tiff_encoder& encoder, std::uint32_t strip, std::size_t bytes)
{
    auto size = static_cast<tmsize_t>(bytes);
    return TIFFWriteRawStrip(encoder.file, strip, encoder.coded, size) == size &&
           !encoder.sink_failed;
}

// The block consumer, on the worker or on the caller's thread: one strip.
bool write_strip(void* owner, unsigned char* rows, std::uint32_t count)
{
    auto& encoder = *static_cast<tiff_encoder*>(owner);
    if (encoder.coded != nullptr)
        return tiff_code_g4_strip(encoder, encoder.next_strip++, rows, count, append_coded);
    tmsize_t bytes = static_cast<tmsize_t>(encoder.ring.row_bytes * count);
    return TIFFWriteEncodedStrip(encoder.file, encoder.next_strip++, rows, bytes) == bytes &&
           !encoder.sink_failed;
}

bool set_fields(tiff_encoder& encoder)
{
    TIFF* file = encoder.file;
    const image_layout& layout = encoder.layout;
    bool ok = TIFFSetField(file, TIFFTAG_IMAGEWIDTH, layout.width) &&
              TIFFSetField(file, TIFFTAG_IMAGELENGTH, layout.height) &&
              TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, encoder.depth) &&
              TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, encoder.rows_per_strip);
    if (!ok)
        return false;
    if (encoder.depth == 1)
        return TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
               TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    return TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(file, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
           TIFFSetField(file, TIFFTAG_ZIPQUALITY, tiff_deflate_level(encoder));
}

bool open_file(tiff_encoder& encoder, bool bigtiff)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_library_error, &encoder);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_library_warning, &encoder);
    // "m": never map the file, there is none to map.
    encoder.file = TIFFClientOpenExt("output", bigtiff ? "w8m" : "wm", &encoder,
                                     read_nothing, write_at_position, seek_to,
                                     close_nothing, size_so_far, map_nothing,
                                     unmap_nothing, options);
    TIFFOpenOptionsFree(options);
    return encoder.file != nullptr;
}

bool fail(tiff_encoder& encoder)
{
    tiff_abandon(encoder);
    return false;
}

bool put_row(tiff_encoder& encoder, const void* row, bool bitmap)
{
    if (!tiff_takes_row(encoder) || encoder.file == nullptr || (encoder.depth == 1) != bitmap)
        return fail(encoder);
    tiff_fill_slot(encoder, row);
    ++encoder.rows_given;
    return ring_commit(encoder.ring) || fail(encoder);
}

}

std::size_t tiff_encoder_bytes(const image_layout& layout)
{
    return tiff_encoder_bytes(layout, tiff_encoder {});
}

std::size_t tiff_encoder_bytes(const image_layout& layout, const tiff_encoder& settings)
{
    if (tiff_layout_problem(layout) != nullptr)
        return SIZE_MAX;
    const int depth = tiff_depth_for(layout.planes);
    const std::size_t row_bytes = tiff_row_bytes(layout.width, depth);
    const std::uint32_t strip_rows = tiff_strip_rows(layout, settings);
    const bool with_worker = settings.use_worker && ring_worker_worthwhile();
    const std::size_t strip_bytes = saturated_product(row_bytes, strip_rows);
    // The rows on their way; libtiff's buffer for a compressed strip (at
    // least 8 KiB) and one more strip for the codec.
    std::size_t bytes = ring_bytes(row_bytes, strip_rows, with_worker);
    bytes = saturated_sum(bytes, saturated_product(std::max<std::size_t>(strip_bytes, 8u << 10), 2));
    // The strip tables, in memory and as written with the directory.
    bytes = saturated_sum(bytes, saturated_product(
                                     static_cast<std::size_t>(tiff_strip_count(layout.height, strip_rows)), 32));
    bytes = saturated_sum(bytes, library_fixed_bytes);
    if (depth == 1 && settings.own_g4)
        bytes = saturated_sum(bytes, tiff_g4_bytes(layout.width));
    else if (depth == 1)
        bytes = saturated_sum(bytes, saturated_product(std::size_t {layout.width} + 32,
                                                       library_g4_bytes_per_pixel));
    else
        bytes = saturated_sum(bytes, deflate_state_bytes(tiff_deflate_level(settings)));
    if (with_worker)
        bytes = saturated_sum(bytes, ring_worker_stack_bytes());
    return bytes;
}

bool tiff_begin(tiff_encoder& encoder, const image_layout& layout, byte_sink sink)
{
    tiff_abandon(encoder); // whatever an earlier image left
    tiff_reset(encoder, layout, sink);
    if (const char* problem = tiff_layout_problem(layout)) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", problem);
        return fail(encoder);
    }
    encoder.depth = tiff_depth_for(layout.planes);
    if (encoder.depth > 1)
        encoder.scaling = scaling_for(layout.planes, encoder.depth);
    encoder.rows_per_strip = tiff_strip_rows(layout, encoder);
    if (!open_file(encoder, encoder.always_bigtiff || tiff_needs_bigtiff(layout, encoder.rows_per_strip)) || !set_fields(encoder))
        return fail(encoder);
    if (encoder.depth == 1 && encoder.own_g4 && !tiff_start_g4(encoder))
        return fail(encoder);
    const bool with_worker = encoder.use_worker && ring_worker_worthwhile();
    if (!ring_begin(encoder.ring, tiff_row_bytes(layout.width, encoder.depth),
                    encoder.rows_per_strip, with_worker, write_strip, &encoder))
        return fail(encoder);
    return !encoder.sink_failed || fail(encoder);
}

bool tiff_put_bitmap_row(tiff_encoder& encoder, const unsigned char* packed)
{
    return put_row(encoder, packed, true);
}

bool tiff_put_gray_row(tiff_encoder& encoder, const gray_pixel* row)
{
    return put_row(encoder, row, false);
}

bool tiff_finish(tiff_encoder& encoder)
{
    if (encoder.failed || encoder.file == nullptr ||
        encoder.rows_given != encoder.layout.height || !ring_finish(encoder.ring) ||
        !TIFFFlush(encoder.file) || encoder.sink_failed)
        return fail(encoder);
    ring_abandon(encoder.ring);
    tiff_release_g4(encoder);
    // The directory is written; closing frees what libtiff holds.
    TIFFClose(encoder.file);
    encoder.file = nullptr;
    return true;
}

void tiff_abandon(tiff_encoder& encoder)
{
    ring_abandon(encoder.ring);
    tiff_release_g4(encoder);
    // From here on the file takes no bytes: closing must not write the
    // directory of an image that failed.
    encoder.failed = true;
    if (encoder.file != nullptr)
        TIFFClose(encoder.file);
    encoder.file = nullptr;
}
