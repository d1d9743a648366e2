#include "tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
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
// At most this many strips: libtiff keeps two 8-byte table entries per
// strip in memory until the directory is written.
constexpr std::uint64_t max_strips = 1u << 16;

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

// Our G4 bytes go to libtiff in pieces of at least this many bytes.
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

int deflate_level(const tiff_encoder& settings)
{
    return std::clamp(settings.deflate_level, 1, 12);
}

int depth_for(int planes)
{
    if (planes == 1)
        return 1;
    return planes <= 8 ? 8 : 16;
}

std::size_t tiff_row_bytes(std::uint32_t width, int depth)
{
    if (depth == 1)
        return packed_row_bytes(width);
    return saturated_product(width, static_cast<std::size_t>(depth / 8));
}

std::uint64_t strip_count(std::uint32_t height, std::uint32_t rows)
{
    return (std::uint64_t {height} + rows - 1) / rows;
}

bool needs_bigtiff(const image_layout& layout, std::uint32_t strip_rows)
{
    const int depth = depth_for(layout.planes);
    const std::uint64_t pixels = std::uint64_t {layout.width} * layout.height;
    const std::uint64_t strips = strip_count(layout.height, strip_rows);
    // In long double: 2 x width x height alone may pass 2^64.
    const long double data = depth == 1
                                 ? 2.0L * pixels
                                 : static_cast<long double>(pixels) * (depth / 8) * 1.01L +
                                       64.0L * strips;
    const long double directory = 16.0L * strips + 4096.0L;
    return data + directory > classic_tiff_max_bytes;
}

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

std::size_t coded_capacity_for(std::uint32_t width)
{
    return saturated_sum(coded_piece_bytes, g4_row_bound(width));
}

bool append_coded(tiff_encoder& encoder, std::uint32_t strip, std::size_t bytes)
{
    auto size = static_cast<tmsize_t>(bytes);
    return TIFFWriteRawStrip(encoder.file, strip, encoder.coded, size) == size &&
           !encoder.sink_failed;
}

// A strip of bi-level rows coded here; libtiff appends the pieces.
bool write_g4_strip(tiff_encoder& encoder, const unsigned char* rows, std::uint32_t count)
{
    const std::uint32_t strip = encoder.next_strip++;
    const std::size_t bound = g4_row_bound(encoder.layout.width);
    g4_start(encoder.g4, encoder.layout.width, encoder.g4_memory);
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (encoder.coded_capacity - used < bound) {
            if (!append_coded(encoder, strip, used))
                return false;
            used = 0;
        }
        used += g4_put_row(encoder.g4, rows + encoder.ring.row_bytes * i, encoder.coded + used);
    }
    if (encoder.coded_capacity - used < bound) {
        if (!append_coded(encoder, strip, used))
            return false;
        used = 0;
    }
    used += g4_finish(encoder.g4, encoder.coded + used);
    return append_coded(encoder, strip, used);
}

// The block consumer, on the worker or on the caller's thread: one strip.
bool write_strip(void* owner, unsigned char* rows, std::uint32_t count)
{
    auto& encoder = *static_cast<tiff_encoder*>(owner);
    if (encoder.coded != nullptr)
        return write_g4_strip(encoder, rows, count);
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
           TIFFSetField(file, TIFFTAG_ZIPQUALITY, deflate_level(encoder));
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

void release_coder(tiff_encoder& encoder)
{
    std::free(encoder.g4_memory);
    std::free(encoder.coded);
    encoder.g4_memory = nullptr;
    encoder.coded = nullptr;
}

bool fail(tiff_encoder& encoder)
{
    tiff_abandon(encoder);
    return false;
}

bool takes_row(const tiff_encoder& encoder)
{
    return !encoder.failed && encoder.file != nullptr &&
           encoder.rows_given < encoder.layout.height;
}

bool take_row(tiff_encoder& encoder)
{
    ++encoder.rows_given;
    return ring_commit(encoder.ring) || fail(encoder);
}

}

const char* tiff_layout_problem(const image_layout& layout)
{
    if (!layout_is_valid(layout))
        return "the image has no pixels or more than 16 planes";
    if (tiff_row_bytes(layout.width, depth_for(layout.planes)) == SIZE_MAX)
        return "a row of the image does not fit in memory";
    return nullptr;
}

std::uint32_t tiff_strip_rows(const image_layout& layout, const tiff_encoder& settings)
{
    std::uint32_t rows = settings.strip_rows;
    if (rows == 0) {
        const std::size_t row_bytes = tiff_row_bytes(layout.width, depth_for(layout.planes));
        rows = layout.planes == 1 ? bitmap_strip_rows
                                  : static_cast<std::uint32_t>(std::max<std::size_t>(
                                        1, std::min<std::size_t>(gray_strip_target_bytes / row_bytes,
                                                                 UINT32_MAX)));
        // Few strips for very tall images: their table is held in memory.
        rows = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            rows, (std::uint64_t {layout.height} + max_strips - 1) / max_strips));
    }
    return std::max<std::uint32_t>(1, std::min(rows, std::max<std::uint32_t>(1, layout.height)));
}

std::size_t tiff_encoder_bytes(const image_layout& layout)
{
    return tiff_encoder_bytes(layout, tiff_encoder {});
}

std::size_t tiff_encoder_bytes(const image_layout& layout, const tiff_encoder& settings)
{
    if (tiff_layout_problem(layout) != nullptr)
        return SIZE_MAX;
    const int depth = depth_for(layout.planes);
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
                                     static_cast<std::size_t>(strip_count(layout.height, strip_rows)), 32));
    bytes = saturated_sum(bytes, library_fixed_bytes);
    if (depth == 1 && settings.own_g4)
        bytes = saturated_sum(saturated_sum(bytes, g4_memory_bytes(layout.width)),
                              coded_capacity_for(layout.width));
    else if (depth == 1)
        bytes = saturated_sum(bytes, saturated_product(std::size_t {layout.width} + 32,
                                                       library_g4_bytes_per_pixel));
    else
        bytes = saturated_sum(bytes, deflate_state_bytes(deflate_level(settings)));
    if (with_worker)
        bytes = saturated_sum(bytes, ring_worker_stack_bytes());
    return bytes;
}

bool tiff_begin(tiff_encoder& encoder, const image_layout& layout, byte_sink sink)
{
    tiff_abandon(encoder); // whatever an earlier image left
    encoder.layout = layout;
    encoder.sink = sink;
    encoder.rows_given = 0;
    encoder.next_strip = 0;
    encoder.position = 0;
    encoder.end = 0;
    encoder.sink_failed = false;
    encoder.failed = false;
    encoder.message[0] = '\0';
    if (const char* problem = tiff_layout_problem(layout)) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", problem);
        return fail(encoder);
    }
    encoder.depth = depth_for(layout.planes);
    if (encoder.depth > 1)
        encoder.scaling = scaling_for(layout.planes, encoder.depth);
    encoder.rows_per_strip = tiff_strip_rows(layout, encoder);
    if (!open_file(encoder, needs_bigtiff(layout, encoder.rows_per_strip)) || !set_fields(encoder))
        return fail(encoder);
    if (encoder.depth == 1 && encoder.own_g4) {
        encoder.g4_memory = std::malloc(g4_memory_bytes(layout.width));
        encoder.coded_capacity = coded_capacity_for(layout.width);
        encoder.coded = static_cast<unsigned char*>(std::malloc(encoder.coded_capacity));
        if (encoder.g4_memory == nullptr || encoder.coded == nullptr)
            return fail(encoder);
    }
    const bool with_worker = encoder.use_worker && ring_worker_worthwhile();
    if (!ring_begin(encoder.ring, tiff_row_bytes(layout.width, encoder.depth),
                    encoder.rows_per_strip, with_worker, write_strip, &encoder))
        return fail(encoder);
    return !encoder.sink_failed || fail(encoder);
}

bool tiff_put_bitmap_row(tiff_encoder& encoder, const unsigned char* packed)
{
    if (!takes_row(encoder) || encoder.layout.planes != 1)
        return fail(encoder);
    unsigned char* out = ring_slot(encoder.ring);
    const std::size_t bytes = encoder.ring.row_bytes;
    std::memcpy(out, packed, bytes);
    if (encoder.layout.width % 8 != 0)
        out[bytes - 1] &= static_cast<unsigned char>(0xff00u >> (encoder.layout.width % 8));
    return take_row(encoder);
}

bool tiff_put_gray_row(tiff_encoder& encoder, const gray_pixel* row)
{
    if (!takes_row(encoder) || encoder.layout.planes == 1)
        return fail(encoder);
    unsigned char* out = ring_slot(encoder.ring);
    if (encoder.depth == 8)
        scale_row_to_bytes(row, encoder.layout.width, encoder.scaling, out);
    else
        scale_row_to_words(row, encoder.layout.width, encoder.scaling,
                           reinterpret_cast<std::uint16_t*>(out));
    return take_row(encoder);
}

bool tiff_finish(tiff_encoder& encoder)
{
    if (encoder.failed || encoder.file == nullptr ||
        encoder.rows_given != encoder.layout.height || !ring_finish(encoder.ring) ||
        !TIFFFlush(encoder.file) || encoder.sink_failed)
        return fail(encoder);
    ring_abandon(encoder.ring);
    release_coder(encoder);
    // The directory is written; closing frees what libtiff holds.
    TIFFClose(encoder.file);
    encoder.file = nullptr;
    return true;
}

void tiff_abandon(tiff_encoder& encoder)
{
    ring_abandon(encoder.ring);
    release_coder(encoder);
    // From here on the file takes no bytes: closing must not write the
    // directory of an image that failed.
    encoder.failed = true;
    if (encoder.file != nullptr)
        TIFFClose(encoder.file);
    encoder.file = nullptr;
}
