#include "conversion/formats/codec_libraries.h"
#include "conversion/formats/png.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// libpng, loaded by png_begin before any of these run.
const png_functions& lib()
{
    return *png_library();
}

// The place libpng jumps back to on an error (png_jmpbuf).
#define PNG_JUMP_BACK(png) (*lib().set_longjmp_fn((png), std::longjmp, sizeof(std::jmp_buf)))

// PNG's own limit on either side.
constexpr std::uint32_t png_max_side = 0x7fffffff;

// libpng collects compressed bytes in buffers of this size before it
// writes an IDAT chunk: fewer, larger writes to the sink.
constexpr std::size_t idat_buffer_bytes = 32u << 10;

// With a worker, rows travel in blocks of about a 64th of the image, 16 to
// 128 KiB: few enough hand-overs to cost nothing, and a last block small
// enough that the worker, which compresses it after the caller's last
// row, adds little at the end.
constexpr std::size_t block_min_bytes = 16u << 10;
constexpr std::size_t block_max_bytes = 128u << 10;

// libpng's structures, its small allocations and zlib's state record
// (about 6 KiB), each with the ledger's few bytes in front, with room to
// spare; the tests encode every kind of image within the bound.
constexpr std::size_t library_fixed_bytes = 32u << 10;

// zlib's deflate at libpng's defaults (window bits 15, memory level 8):
// a window of 2 x 32 KiB, its chain of 2 x 32 KiB, a hash head of
// 2 x 32 KiB and 64 KiB of pending symbols. A smaller window would do for
// runs of equal bytes, which look back one byte only, but zlib then slides
// it, and scans the hash head, every few hundred bytes: five to seven
// times the time (window bits 9, bench/encode_rows.cpp).
constexpr std::size_t deflate_bytes = (std::size_t {1} << (15 + 2)) +
                                      (std::size_t {1} << (8 + 9));

int depth_for(int planes)
{
    if (planes <= 2)
        return planes;
    if (planes <= 4)
        return 4;
    return planes <= 8 ? 8 : 16;
}

// Bytes of a PNG row: 0 when it would not fit in memory.
std::size_t png_row_bytes(std::uint32_t width, int depth)
{
    std::size_t bits = size_times(width, static_cast<std::size_t>(depth));
    if (bits == SIZE_MAX)
        return 0;
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

std::uint32_t block_rows_for(const image_layout& layout, std::size_t row_bytes, bool with_worker)
{
    if (!with_worker || row_bytes >= block_min_bytes)
        return 1;
    std::size_t target = size_times(row_bytes, layout.height) / 64;
    target = std::clamp(target, block_min_bytes, block_max_bytes);
    return static_cast<std::uint32_t>(target / row_bytes);
}

int filter_flags(const png_encoder& encoder, int depth)
{
    if (depth == 1)
        return PNG_FILTER_NONE;
    switch (encoder.gray_filter) {
    case 0: return PNG_FILTER_NONE;
    case 1: return PNG_FILTER_SUB;
    case 2: return PNG_FILTER_UP;
    case 3: return PNG_FILTER_AVG;
    case 4: return PNG_FILTER_PAETH;
    default: return PNG_ALL_FILTERS;
    }
}

// Rows libpng keeps: the row with its filter byte, a trial row for a
// filter other than none and a second one when it chooses among several,
// and the previous row for Up, Average and Paeth.
std::size_t library_rows(int filters)
{
    std::size_t rows = 1;
    if ((filters & ~PNG_FILTER_NONE) != 0)
        ++rows;
    if ((filters & (filters - 1)) != 0)
        ++rows;
    if ((filters & (PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH)) != 0)
        ++rows;
    return rows;
}

// What libpng and zlib may take: their rows, the compressor's state and
// buffers; SIZE_MAX when it overflows.
std::size_t library_bytes(std::size_t row_bytes, int filters)
{
    return size_plus(size_times(size_plus(row_bytes, 1), library_rows(filters)),
                     library_fixed_bytes + deflate_bytes + idat_buffer_bytes);
}

// libpng's allocator, zlib's through it: each block charged to the
// ledger. A refusal libpng reports as running out of memory; the encoder
// notes it was the ledger's.
png_voidp take_memory(png_structp png, png_alloc_size_t bytes)
{
    auto* encoder = static_cast<png_encoder*>(lib().get_mem_ptr(png));
    void* block = ledger_block(*encoder->ledger, bytes);
    if (block == nullptr)
        encoder->out_of_memory = true;
    return block;
}

void give_memory(png_structp png, png_voidp block)
{
    auto* encoder = static_cast<png_encoder*>(lib().get_mem_ptr(png));
    ledger_free_block(*encoder->ledger, block);
}

[[noreturn]] void on_library_error(png_structp png, png_const_charp text)
{
    // The first error is the cause; later ones follow from it.
    auto* encoder = static_cast<png_encoder*>(lib().get_error_ptr(png));
    if (encoder->message[0] == '\0')
        std::snprintf(encoder->message, sizeof encoder->message, "%s", text);
    lib().longjmp(png, 1);
    __builtin_unreachable();
}

// Warnings would go to stderr; the caller reports what matters.
void on_library_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep bytes, std::size_t count)
{
    auto* encoder = static_cast<png_encoder*>(lib().get_io_ptr(png));
    if (!encoder->sink.write(encoder->sink.owner, bytes, count)) {
        encoder->sink_failed = true;
        lib().error(png, "the output refused the bytes");
    }
}

void flush_nothing(png_structp) {}

// The block consumer: runs on the worker, or on the caller's thread.
bool write_rows(void* owner, unsigned char* rows, std::uint32_t count)
{
    auto& encoder = *static_cast<png_encoder*>(owner);
    if (setjmp(PNG_JUMP_BACK(encoder.png)))
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        lib().write_row(encoder.png, rows + encoder.ring.row_bytes * i);
    return true;
}

// Everything up to the first row; false when libpng failed.
bool write_header(png_encoder& encoder)
{
    if (setjmp(PNG_JUMP_BACK(encoder.png)))
        return false;
    png_structp png = encoder.png;
    lib().set_user_limits(png, png_max_side, png_max_side);
    lib().set_write_fn(png, &encoder, write_bytes, flush_nothing);
    lib().set_compression_level(png, encoder.zlib_level);
    lib().set_compression_strategy(png, encoder.zlib_strategy);
    lib().set_compression_buffer_size(png, idat_buffer_bytes);
    lib().set_filter(png, PNG_FILTER_TYPE_BASE, filter_flags(encoder, encoder.depth));
    lib().set_IHDR(png, encoder.info, encoder.layout.width, encoder.layout.height,
                 encoder.depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (encoder.layout.planes > 1 && encoder.layout.planes < encoder.depth) {
        png_color_8 significant {};
        significant.gray = static_cast<png_byte>(encoder.layout.planes);
        lib().set_sBIT(png, encoder.info, &significant);
    }
    lib().write_info(png, encoder.info);
    return true;
}

bool write_end(png_encoder& encoder)
{
    if (setjmp(PNG_JUMP_BACK(encoder.png)))
        return false;
    lib().write_end(encoder.png, nullptr);
    return true;
}

bool fail(png_encoder& encoder)
{
    png_abandon(encoder);
    return false;
}

// Between a good png_begin and png_finish, with rows still to come.
bool takes_row(const png_encoder& encoder)
{
    return !encoder.failed && encoder.png != nullptr &&
           encoder.rows_given < encoder.layout.height;
}

bool take_row(png_encoder& encoder)
{
    ++encoder.rows_given;
    return ring_commit(encoder.ring) || fail(encoder);
}

// Depth 2 and 4: samples packed from the top bit of each byte.
void pack_row(const gray_pixel* row, std::uint32_t width, int depth, sample_scaling s,
              unsigned char* out)
{
    const int per_byte = 8 / depth;
    std::size_t n = 0;
    for (std::uint32_t x = 0; x < width; ++n) {
        unsigned byte = 0;
        int i = 0;
        for (; i < per_byte && x < width; ++i, ++x)
            byte = byte << depth | scaled_sample(row[x].b, s);
        out[n] = static_cast<unsigned char>(byte << depth * (per_byte - i));
    }
}

}

const char* png_layout_problem(const image_layout& layout)
{
    if (!layout_is_valid(layout))
        return "the image has no pixels or more than 16 planes";
    if (layout.width > png_max_side || layout.height > png_max_side)
        return "PNG holds at most 2147483647 pixels in a row and in a column";
    if (png_row_bytes(layout.width, depth_for(layout.planes)) == 0)
        return "a row of the image does not fit in memory";
    return nullptr;
}

std::size_t png_encoder_bytes(const image_layout& layout)
{
    return png_encoder_bytes(layout, png_encoder {});
}

std::size_t png_encoder_bytes(const image_layout& layout, const png_encoder& settings)
{
    if (png_layout_problem(layout) != nullptr)
        return SIZE_MAX;
    const int depth = depth_for(layout.planes);
    const std::size_t row_bytes = png_row_bytes(layout.width, depth);
    const bool with_worker = settings.use_worker && ring_worker_worthwhile();
    std::size_t bytes = ring_bytes(row_bytes, block_rows_for(layout, row_bytes, with_worker), with_worker);
    return size_plus(bytes, library_bytes(row_bytes, filter_flags(settings, depth)));
}

bool png_begin(png_encoder& encoder, const image_layout& layout, byte_sink sink,
               memory_ledger& ledger)
{
    png_abandon(encoder); // whatever an earlier image left
    encoder.layout = layout;
    encoder.sink = sink;
    encoder.ledger = &ledger;
    encoder.rows_given = 0;
    encoder.sink_failed = false;
    encoder.out_of_memory = false;
    encoder.failed = false;
    encoder.message[0] = '\0';
    if (const char* problem = png_layout_problem(layout)) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", problem);
        return fail(encoder);
    }
    encoder.depth = depth_for(layout.planes);
    encoder.scaling = scaling_for(layout.planes, encoder.depth);
    const std::size_t row_bytes = png_row_bytes(layout.width, encoder.depth);
    if (png_library() == nullptr) {
        std::snprintf(encoder.message, sizeof encoder.message, "%s", png_library_error());
        return fail(encoder);
    }
    encoder.png = lib().create_write_struct_2(PNG_LIBPNG_VER_STRING, &encoder, on_library_error,
                                            on_library_warning, &encoder, take_memory,
                                            give_memory);
    if (encoder.png == nullptr)
        return fail(encoder);
    encoder.info = lib().create_info_struct(encoder.png);
    if (encoder.info == nullptr || !write_header(encoder))
        return fail(encoder);
    const bool with_worker = encoder.use_worker && ring_worker_worthwhile();
    if (!ring_begin(encoder.ring, ledger, row_bytes, block_rows_for(layout, row_bytes, with_worker),
                    with_worker, write_rows, &encoder)) {
        encoder.out_of_memory = true;
        return fail(encoder);
    }
    return true;
}

bool png_put_bitmap_row(png_encoder& encoder, const unsigned char* packed)
{
    if (!takes_row(encoder) || encoder.layout.planes != 1)
        return fail(encoder);
    unsigned char* out = ring_slot(encoder.ring);
    const std::size_t bytes = encoder.ring.row_bytes;
    // PNG's 0 is black. The bits past the width are set to 0.
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(~packed[i]);
    out[bytes - 1] &= last_byte_mask(encoder.layout.width);
    return take_row(encoder);
}

bool png_put_gray_row(png_encoder& encoder, const gray_pixel* row)
{
    if (!takes_row(encoder) || encoder.layout.planes == 1)
        return fail(encoder);
    unsigned char* out = ring_slot(encoder.ring);
    const std::uint32_t width = encoder.layout.width;
    if (encoder.depth == 16)
        scale_row_to_big_endian(row, width, encoder.scaling, out);
    else if (encoder.depth == 8)
        scale_row_to_bytes(row, width, encoder.scaling, out);
    else
        pack_row(row, width, encoder.depth, encoder.scaling, out);
    return take_row(encoder);
}

bool png_finish(png_encoder& encoder)
{
    if (encoder.failed || encoder.png == nullptr ||
        encoder.rows_given != encoder.layout.height || !ring_finish(encoder.ring) || !write_end(encoder))
        return fail(encoder);
    png_abandon(encoder);
    encoder.failed = false;
    return true;
}

void png_abandon(png_encoder& encoder)
{
    ring_abandon(encoder.ring);
    if (encoder.png != nullptr)
        lib().destroy_write_struct(&encoder.png, encoder.info != nullptr ? &encoder.info : nullptr);
    encoder.png = nullptr;
    encoder.info = nullptr;
    encoder.failed = true;
}
