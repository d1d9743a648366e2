// TIFF output without libtiff: the header, the strips as they are coded
// and, at the end, the strip tables and the one directory, after which the
// header's pointer to the directory is patched. The process loads zlib
// alone, where libtiff would bring a dozen libraries and the C++ runtime
// with it (see README, Performance); the tests read every file back
// through libtiff.
#include "conversion/formats/codec_libraries.h"
#include "conversion/formats/tiff.h"
#include "conversion/formats/tiff_common.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// zlib's deflate at its defaults (window bits 15, memory level 8) and its
// state record, with room to spare.
constexpr std::size_t deflate_state_bytes = (std::size_t {1} << 17) + (std::size_t {1} << 17) +
                                            (16u << 10);
// zlib's stream record, and the allocator's rounding of every block.
constexpr std::size_t fixed_bytes = 4u << 10;
// Compressed gray bytes go to the sink in pieces of this size.
constexpr std::size_t deflate_piece_bytes = 32u << 10;
// zlib takes at most 4 GiB - 1 at a time.
constexpr std::size_t deflate_input_step = std::size_t {1} << 30;

constexpr bool little_endian = std::endian::native == std::endian::little;

// Field types and tags of the directory.
constexpr std::uint16_t type_short = 3;
constexpr std::uint16_t type_long = 4;
constexpr std::uint16_t type_long8 = 16;

void note_refusal(tiff_encoder& encoder)
{
    encoder.sink_failed = true;
    if (encoder.message[0] == '\0')
        std::snprintf(encoder.message, sizeof encoder.message, "the output refused the bytes");
}

bool emit(tiff_encoder& encoder, const void* bytes, std::size_t count)
{
    if (!encoder.sink.write(encoder.sink.owner, bytes, count)) {
        note_refusal(encoder);
        return false;
    }
    encoder.end += count;
    return true;
}

bool append_coded(tiff_encoder& encoder, std::uint32_t strip, std::size_t bytes)
{
    encoder.strip_sizes[strip] += bytes;
    return emit(encoder, encoder.coded, bytes);
}

// Horizontal differencing, each row on its own: every sample becomes its
// difference from the one to its left, in the sample's own width.
template <typename sample>
void difference_rows(unsigned char* rows, std::uint32_t count, std::size_t row_bytes,
                     std::uint32_t width)
{
    for (std::uint32_t y = 0; y < count; ++y) {
        auto* row = reinterpret_cast<sample*>(rows + row_bytes * y);
        for (std::uint32_t x = width - 1; x > 0; --x)
            row[x] = static_cast<sample>(row[x] - row[x - 1]);
    }
}

bool deflate_strip(tiff_encoder& encoder, std::uint32_t strip, unsigned char* rows,
                   std::uint32_t count)
{
    const std::size_t row_bytes = encoder.ring.row_bytes;
    if (encoder.depth == 8)
        difference_rows<std::uint8_t>(rows, count, row_bytes, encoder.layout.width);
    else
        difference_rows<std::uint16_t>(rows, count, row_bytes, encoder.layout.width);
    z_stream& stream = *encoder.deflate;
    if (zlib_library()->reset(&stream) != Z_OK)
        return false;
    std::size_t left = row_bytes * count;
    stream.next_in = rows;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t step = std::min(left, deflate_input_step);
        stream.avail_in = static_cast<uInt>(step);
        left -= step;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = encoder.coded;
            stream.avail_out = static_cast<uInt>(deflate_piece_bytes);
            status = zlib_library()->deflate(&stream, flush);
            if (status == Z_STREAM_ERROR)
                return false;
            const std::size_t made = deflate_piece_bytes - stream.avail_out;
            if (made > 0 && !append_coded(encoder, strip, made))
                return false;
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (flush != Z_FINISH && stream.avail_in != 0)
            return false;
    }
    return true;
}

// The block consumer, on the worker or on the caller's thread: one strip.
bool write_strip(void* owner, unsigned char* rows, std::uint32_t count)
{
    auto& encoder = *static_cast<tiff_encoder*>(owner);
    const std::uint32_t strip = encoder.next_strip++;
    encoder.strip_offsets[strip] = encoder.end;
    if (encoder.depth == 1)
        return tiff_code_g4_strip(encoder, strip, rows, count, append_coded);
    if (deflate_strip(encoder, strip, rows, count))
        return true;
    if (encoder.message[0] == '\0')
        std::snprintf(encoder.message, sizeof encoder.message, "zlib failed to compress a strip");
    return false;
}

// A directory entry: tag, type, count and value or offset, in the file's
// (the machine's) byte order, a value smaller than its field from the
// field's start.
struct entry_bytes {
    unsigned char bytes[20];
    std::size_t size;
};

entry_bytes entry(bool bigtiff, std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                  std::uint64_t value)
{
    entry_bytes e {};
    std::memcpy(e.bytes, &tag, 2);
    std::memcpy(e.bytes + 2, &type, 2);
    const std::size_t field = bigtiff ? 8 : 4;
    if (bigtiff) {
        std::memcpy(e.bytes + 4, &count, 8);
    } else {
        auto count32 = static_cast<std::uint32_t>(count);
        std::memcpy(e.bytes + 4, &count32, 4);
    }
    unsigned char* at = e.bytes + 4 + field;
    if (type == type_short && count == 1) {
        auto v = static_cast<std::uint16_t>(value);
        std::memcpy(at, &v, 2);
    } else if (type == type_long && count == 1) {
        auto v = static_cast<std::uint32_t>(value);
        std::memcpy(at, &v, 4);
    } else if (bigtiff) {
        std::memcpy(at, &value, 8);
    } else {
        auto v = static_cast<std::uint32_t>(value);
        std::memcpy(at, &v, 4);
    }
    e.size = 4 + 2 * field;
    return e;
}

// A table of one value per strip, in entries of width bytes, through the
// coded buffer; where it starts, or 0 when the sink refused it.
std::uint64_t write_table(tiff_encoder& encoder, const std::uint64_t* values, std::uint64_t count,
                          std::size_t width)
{
    const std::uint64_t start = encoder.end;
    const std::size_t per_piece = encoder.coded_capacity / width;
    for (std::uint64_t i = 0; i < count;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_piece, count - i));
        for (std::size_t k = 0; k < n; ++k) {
            if (width == 8) {
                std::memcpy(encoder.coded + 8 * k, &values[i + k], 8);
            } else {
                auto v = static_cast<std::uint32_t>(values[i + k]);
                std::memcpy(encoder.coded + 4 * k, &v, 4);
            }
        }
        if (!emit(encoder, encoder.coded, n * width))
            return 0;
        i += n;
    }
    return start;
}

bool write_directory(tiff_encoder& encoder)
{
    const bool big = encoder.bigtiff;
    const std::uint64_t strips = tiff_strip_count(encoder.layout.height, encoder.rows_per_strip);
    const std::size_t width = big ? 8 : 4;
    const std::uint16_t offset_type = big ? type_long8 : type_long;
    // Tables and the directory start on a word boundary.
    static constexpr unsigned char zero = 0;
    if (encoder.end % 2 != 0 && !emit(encoder, &zero, 1))
        return false;
    std::uint64_t offsets = encoder.strip_offsets[0];
    std::uint64_t sizes = encoder.strip_sizes[0];
    if (strips > 1) {
        offsets = write_table(encoder, encoder.strip_offsets, strips, width);
        sizes = offsets == 0 ? 0 : write_table(encoder, encoder.strip_sizes, strips, width);
        if (sizes == 0)
            return false;
    }
    // In strips > 1 the tables are not inline: their place is the value.
    const bool gray = encoder.depth > 1;
    const entry_bytes entries[] = {
        entry(big, 256, type_long, 1, encoder.layout.width),
        entry(big, 257, type_long, 1, encoder.layout.height),
        entry(big, 258, type_short, 1, static_cast<std::uint64_t>(encoder.depth)),
        entry(big, 259, type_short, 1, gray ? 8 : 4),  // Deflate (Adobe), G4
        entry(big, 262, type_short, 1, gray ? 1 : 0),  // BlackIsZero, WhiteIsZero
        entry(big, 273, offset_type, strips, offsets),
        entry(big, 277, type_short, 1, 1),
        entry(big, 278, type_long, 1, encoder.rows_per_strip),
        entry(big, 279, offset_type, strips, sizes),
        entry(big, 284, type_short, 1, 1),             // contiguous samples
        entry(big, 317, type_short, 1, 2),             // horizontal predictor
    };
    const std::size_t count = gray ? 11 : 10;
    const std::uint64_t directory = encoder.end;
    unsigned char head[8] = {};
    if (big) {
        std::uint64_t n = count;
        std::memcpy(head, &n, 8);
    } else {
        auto n = static_cast<std::uint16_t>(count);
        std::memcpy(head, &n, 2);
    }
    if (!emit(encoder, head, big ? 8 : 2))
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!emit(encoder, entries[i].bytes, entries[i].size))
            return false;
    const unsigned char next[8] = {}; // no further directory
    if (!emit(encoder, next, width))
        return false;
    // The header's pointer to the directory.
    unsigned char pointer[8];
    if (big) {
        std::memcpy(pointer, &directory, 8);
    } else {
        auto d = static_cast<std::uint32_t>(directory);
        std::memcpy(pointer, &d, 4);
    }
    if (!encoder.sink.patch(encoder.sink.owner, big ? 8 : 4, pointer, width)) {
        note_refusal(encoder);
        return false;
    }
    return true;
}

bool write_header(tiff_encoder& encoder)
{
    // Byte order, 42 (classic) or 43 (BigTIFF: offset size 8, then 0),
    // and the pointer to the directory, patched at the end.
    unsigned char header[16] = {};
    header[0] = header[1] = little_endian ? 'I' : 'M';
    const std::uint16_t version = encoder.bigtiff ? 43 : 42;
    std::memcpy(header + 2, &version, 2);
    if (encoder.bigtiff) {
        const std::uint16_t offset_size = 8;
        std::memcpy(header + 4, &offset_size, 2);
    }
    return emit(encoder, header, encoder.bigtiff ? 16 : 8);
}

// zlib's allocator: its state and window charged to the ledger.
voidpf take_memory(voidpf opaque, uInt items, uInt size)
{
    auto& encoder = *static_cast<tiff_encoder*>(opaque);
    void* block = ledger_block(*encoder.ledger, size_times(items, size));
    if (block == nullptr)
        encoder.out_of_memory = true;
    return block;
}

void give_memory(voidpf opaque, voidpf block)
{
    ledger_free_block(*static_cast<tiff_encoder*>(opaque)->ledger, block);
}

bool start_deflate(tiff_encoder& encoder)
{
    if (zlib_library() == nullptr) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", zlib_library_error());
        return false;
    }
    encoder.deflate_memory = charge_zeroed_buffer(*encoder.ledger, sizeof(z_stream));
    encoder.coded_capacity = deflate_piece_bytes;
    encoder.coded_memory = charge_buffer(*encoder.ledger, deflate_piece_bytes);
    encoder.coded = encoder.coded_memory.data;
    if (encoder.deflate_memory.data == nullptr || encoder.coded == nullptr) {
        encoder.out_of_memory = true;
        return false;
    }
    auto* stream = new (encoder.deflate_memory.data) z_stream {};
    stream->zalloc = take_memory;
    stream->zfree = give_memory;
    stream->opaque = &encoder;
    const int level = tiff_deflate_level(encoder);
    if (zlib_library()->init(stream, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
        return false;
    encoder.deflate = stream;
    return true;
}

void release(tiff_encoder& encoder)
{
    ring_abandon(encoder.ring);
    tiff_release_g4(encoder);
    if (encoder.deflate != nullptr) {
        zlib_library()->end(encoder.deflate);
        encoder.deflate = nullptr;
    }
    free_buffer(encoder.deflate_memory);
    free_buffer(encoder.coded_memory);
    encoder.coded = nullptr;
    free_buffer(encoder.strip_tables);
    encoder.strip_offsets = nullptr;
    encoder.strip_sizes = nullptr;
}

bool fail(tiff_encoder& encoder)
{
    tiff_abandon(encoder);
    return false;
}

bool put_row(tiff_encoder& encoder, const void* row, bool bitmap)
{
    if (!tiff_takes_row(encoder) || (encoder.depth == 1) != bitmap)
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
    std::size_t bytes = size_plus(ring_bytes(row_bytes, strip_rows, with_worker), fixed_bytes);
    // The strip tables: where each strip starts and its bytes.
    bytes = size_plus(bytes, size_times(static_cast<std::size_t>(tiff_strip_count(
                                            layout.height, strip_rows)),
                                        16));
    if (depth == 1)
        return size_plus(bytes, tiff_g4_bytes(layout.width));
    return size_plus(bytes, deflate_state_bytes + deflate_piece_bytes);
}

bool tiff_begin(tiff_encoder& encoder, const image_layout& layout, byte_sink sink,
                memory_ledger& ledger)
{
    tiff_abandon(encoder); // whatever an earlier image left
    tiff_reset(encoder, layout, sink);
    encoder.ledger = &ledger;
    if (const char* problem = tiff_layout_problem(layout)) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", problem);
        return fail(encoder);
    }
    encoder.depth = tiff_depth_for(layout.planes);
    if (encoder.depth > 1)
        encoder.scaling = scaling_for(layout.planes, encoder.depth);
    encoder.rows_per_strip = tiff_strip_rows(layout, encoder);
    encoder.bigtiff = encoder.always_bigtiff || tiff_needs_bigtiff(layout, encoder.rows_per_strip);
    const std::uint64_t strips = tiff_strip_count(layout.height, encoder.rows_per_strip);
    // (At most a few thousand strips: tiff_strip_rows sees to that.)
    encoder.strip_tables = charge_zeroed_buffer(ledger, static_cast<std::size_t>(strips) * 16);
    encoder.strip_offsets = reinterpret_cast<std::uint64_t*>(encoder.strip_tables.data);
    encoder.strip_sizes = encoder.strip_offsets != nullptr ? encoder.strip_offsets + strips : nullptr;
    if (encoder.strip_offsets == nullptr || !(encoder.depth == 1 ? tiff_start_g4(encoder) : start_deflate(encoder))) {
        // A library that could not be loaded has said so; the rest is memory.
        if (encoder.message[0] == '\0') {
            encoder.out_of_memory = true;
            std::snprintf(encoder.message, sizeof encoder.message, "out of memory");
        }
        return fail(encoder);
    }
    const bool with_worker = encoder.use_worker && ring_worker_worthwhile();
    if (!write_header(encoder))
        return fail(encoder);
    if (!ring_begin(encoder.ring, ledger, tiff_row_bytes(layout.width, encoder.depth),
                    encoder.rows_per_strip, with_worker, write_strip, &encoder)) {
        encoder.out_of_memory = true;
        return fail(encoder);
    }
    return true;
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
    if (encoder.failed || encoder.ring.memory.data == nullptr ||
        encoder.rows_given != encoder.layout.height || !ring_finish(encoder.ring) ||
        !write_directory(encoder))
        return fail(encoder);
    release(encoder);
    return true;
}

void tiff_abandon(tiff_encoder& encoder)
{
    release(encoder);
    encoder.failed = true;
}
