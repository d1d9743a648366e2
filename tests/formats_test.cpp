// The PNG and TIFF encoders, their output read back by the libraries' own
// decoders and compared sample for sample with the rows given; outputs
// that fail at the first byte, midway and at the end; and the memory each
// encoder says it holds against what it really allocates.
#include "conversion/formats/png.h"
#include "conversion/formats/tiff.h"
#include "image_readers.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Every heap byte the process holds, and the most it held since the last
// reset: malloc and friends interposed, or the sanitizer's hooks where it
// owns the heap. ThreadSanitizer's heap is not counted.
namespace heap {

std::atomic<long long> live {0};
std::atomic<long long> peak {0};

void add(long long bytes)
{
    long long now = live.fetch_add(bytes) + bytes;
    long long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool counted = false;
#else
constexpr bool counted = true;
#endif

}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
static void on_malloc(const volatile void*, std::size_t size)
{
    heap::add(static_cast<long long>(size));
}
static void on_free(const volatile void* pointer)
{
    heap::add(-static_cast<long long>(__sanitizer_get_allocated_size(pointer)));
}
}
static const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#elif !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

static void* counted_block(void* block)
{
    if (block != nullptr)
        heap::add(static_cast<long long>(malloc_usable_size(block)));
    return block;
}
void* malloc(std::size_t size)
{
    return counted_block(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size)
{
    return counted_block(__libc_calloc(count, size));
}
void free(void* block)
{
    if (block != nullptr)
        heap::add(-static_cast<long long>(malloc_usable_size(block)));
    __libc_free(block);
}
void* realloc(void* block, std::size_t size)
{
    long long old = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr) {
        // Counted as both blocks at once, which they may briefly be.
        heap::add(static_cast<long long>(malloc_usable_size(moved)));
        heap::add(-old);
    } else if (size == 0) {
        heap::add(-old);
    }
    return moved;
}
void* memalign(std::size_t alignment, std::size_t size)
{
    return counted_block(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return counted_block(__libc_memalign(alignment, size));
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size)
{
    *block = counted_block(__libc_memalign(alignment, size));
    return *block != nullptr ? 0 : 12; // ENOMEM
}
}
#endif

namespace {

// An output in memory that can be told to refuse bytes.
struct memory_output {
    std::vector<unsigned char> bytes;
    std::size_t limit = SIZE_MAX; // a write that would pass this many bytes is refused
    bool refuse_patch = false;
    bool refused = false;
    int calls_after_refusal = 0;
    bool patch_out_of_range = false;
};

bool output_write(void* owner, const void* data, std::size_t count)
{
    auto& out = *static_cast<memory_output*>(owner);
    if (out.refused) {
        ++out.calls_after_refusal;
        return false;
    }
    if (count > out.limit - out.bytes.size()) {
        out.refused = true;
        return false;
    }
    const auto* from = static_cast<const unsigned char*>(data);
    out.bytes.insert(out.bytes.end(), from, from + count);
    return true;
}

bool output_patch(void* owner, std::uint64_t offset, const void* data, std::size_t count)
{
    auto& out = *static_cast<memory_output*>(owner);
    if (out.refused) {
        ++out.calls_after_refusal;
        return false;
    }
    if (out.refuse_patch) {
        out.refused = true;
        return false;
    }
    if (offset > out.bytes.size() || count > out.bytes.size() - offset) {
        out.patch_out_of_range = true;
        return false;
    }
    std::memcpy(out.bytes.data() + offset, data, count);
    return true;
}

byte_sink sink_to(memory_output& out)
{
    byte_sink sink;
    sink.write = output_write;
    sink.patch = output_patch;
    sink.owner = &out;
    return sink;
}

// The rows a test hands over, made from a fixed generator: runs of random
// length, blank and repeated rows, samples 0 and the largest in every gray
// row, and (bi-level) the pad bits past the width set, which must not
// count.
struct test_image {
    image_layout layout;
    std::vector<unsigned char> packed; // planes 1: row_bytes(width) per row
    std::vector<gray_pixel> gray;      // planes > 1: width per row

    std::uint32_t sample(std::uint32_t x, std::uint32_t y) const
    {
        if (layout.planes == 1)
            return packed[row_bytes(layout.width) * y + x / 8] >> (7 - x % 8) & 1;
        return gray[std::size_t {layout.width} * y + x].b;
    }
};

struct random_source {
    std::uint64_t state;
    std::uint32_t next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

test_image make_image(const image_layout& layout, std::uint64_t seed)
{
    test_image image;
    image.layout = layout;
    random_source random {seed};
    const std::uint32_t largest = (1u << layout.planes) - 1;
    const std::size_t stride = row_bytes(layout.width);
    if (layout.planes == 1)
        image.packed.assign(stride * layout.height, 0);
    else
        image.gray.resize(std::size_t {layout.width} * layout.height);
    std::uint32_t value = 0;
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint32_t kind = random.next() % 8;
        for (std::uint32_t x = 0; x < layout.width;) {
            std::uint32_t run = 1 + random.next() % 40;
            value = kind == 0 ? 0 : kind == 1 ? largest : random.next() & largest;
            for (; run > 0 && x < layout.width; --run, ++x) {
                if (layout.planes == 1)
                    image.packed[stride * y + x / 8] |=
                        static_cast<unsigned char>((value & 1) << (7 - x % 8));
                else
                    image.gray[std::size_t {layout.width} * y + x].b =
                        kind == 2 ? (x * 7 + y) & largest : value;
            }
        }
        if (layout.planes == 1) {
            if (kind == 3 && y > 0) // a row like the one above
                std::memcpy(&image.packed[stride * y], &image.packed[stride * (y - 1)],
                            stride);
            if (layout.width % 8 != 0)
                image.packed[stride * y + stride - 1] |=
                    static_cast<unsigned char>(0xffu >> (layout.width % 8));
        } else {
            image.gray[std::size_t {layout.width} * y].b = 0;
            image.gray[std::size_t {layout.width} * y + layout.width - 1].b = largest;
        }
    }
    return image;
}

// What a run of an encoder came to.
struct encoding {
    bool ok = false;
    bool later_calls_refused = true; // after a false, every call gives false
    std::string message;
};

// The ledger the encoders charge; the memory test gives one of its own.
memory_ledger shared_ledger;

bool begin(png_encoder& e, const image_layout& l, byte_sink s, memory_ledger& ledger = shared_ledger)
{
    return png_begin(e, l, s, ledger);
}
bool begin(tiff_encoder& e, const image_layout& l, byte_sink s, memory_ledger& ledger = shared_ledger)
{
    return tiff_begin(e, l, s, ledger);
}
bool put(png_encoder& e, const test_image& image, std::uint32_t y)
{
    return image.layout.planes == 1
               ? png_put_bitmap_row(e, &image.packed[row_bytes(image.layout.width) * y])
               : png_put_gray_row(e, &image.gray[std::size_t {image.layout.width} * y]);
}
bool put(tiff_encoder& e, const test_image& image, std::uint32_t y)
{
    return image.layout.planes == 1
               ? tiff_put_bitmap_row(e, &image.packed[row_bytes(image.layout.width) * y])
               : tiff_put_gray_row(e, &image.gray[std::size_t {image.layout.width} * y]);
}
bool finish(png_encoder& e) { return png_finish(e); }
bool finish(tiff_encoder& e) { return tiff_finish(e); }
void abandon(png_encoder& e) { png_abandon(e); }
void abandon(tiff_encoder& e) { tiff_abandon(e); }

// Gives every row, as the tool will; at the first false it abandons the
// encoder and tries it once more.
template <typename Encoder>
encoding encode(Encoder& encoder, const test_image& image, byte_sink sink,
                memory_ledger& ledger = shared_ledger)
{
    encoding result;
    bool ok = begin(encoder, image.layout, sink, ledger);
    for (std::uint32_t y = 0; ok && y < image.layout.height; ++y)
        ok = put(encoder, image, y);
    ok = ok && finish(encoder);
    result.ok = ok;
    result.message = encoder.message;
    if (!ok) {
        abandon(encoder);
        result.later_calls_refused = !put(encoder, image, 0) && !finish(encoder);
        abandon(encoder);
    }
    return result;
}

enum class format { png, tiff };

const char* name_of(format f)
{
    return f == format::png ? "PNG" : "TIFF";
}

encoding encode(format f, const test_image& image, memory_output& out, bool worker)
{
    if (f == format::png) {
        png_encoder encoder;
        encoder.use_worker = worker;
        return encode(encoder, image, sink_to(out));
    }
    tiff_encoder encoder;
    encoder.use_worker = worker;
    return encode(encoder, image, sink_to(out));
}

decoded read_back(format f, const std::vector<unsigned char>& bytes)
{
    return f == format::png ? read_png(bytes) : read_tiff(bytes);
}

int depth_stored(format f, int planes)
{
    if (planes == 1)
        return 1;
    if (f == format::png && planes <= 4)
        return planes <= 2 ? 2 : 4;
    return planes <= 8 ? 8 : 16;
}

// The first sample that differs from what was given, as text; empty when
// all agree. Bi-level: PNG stores black as 0, TIFF (WhiteIsZero) as 1.
// Gray: the stored value is the sample scaled, and its top planes bits
// are the sample.
std::string first_difference(format f, const test_image& image, const decoded& read)
{
    const int planes = image.layout.planes;
    const int depth = depth_stored(f, planes);
    for (std::uint32_t y = 0; y < image.layout.height; ++y)
        for (std::uint32_t x = 0; x < image.layout.width; ++x) {
            std::uint32_t given = image.sample(x, y);
            std::uint32_t stored = read.samples[std::size_t {image.layout.width} * y + x];
            std::uint32_t expected = given;
            bool exact = true;
            if (planes == 1) {
                expected = f == format::png ? 1 - given : given;
            } else {
                // Bit replication from the top, written out bit by bit.
                expected = 0;
                for (int bit = 0; bit < depth; ++bit)
                    expected |= (given >> (planes - 1 - bit % planes) & 1) << (depth - 1 - bit);
                exact = stored >> (depth - planes) == given;
            }
            if (stored != expected || !exact)
                return "x " + std::to_string(x) + " y " + std::to_string(y) + ": given " +
                       std::to_string(given) + ", stored " + std::to_string(stored) +
                       ", expected " + std::to_string(expected);
        }
    return "";
}

struct round_trip {
    int planes;
    std::uint32_t width;
    std::uint32_t height;
};

const round_trip round_trips[] = {
    // Bi-level: widths around a byte and a fax line.
    {1, 1, 1}, {1, 7, 1}, {1, 8, 1}, {1, 9, 1}, {1, 1729, 1},
    {1, 1, 300}, {1, 7, 300}, {1, 8, 300}, {1, 9, 300}, {1, 1729, 300},
    // Gray: every way of storing the samples, odd widths for the packed
    // PNG depths.
    {2, 37, 40}, {3, 37, 40}, {5, 37, 40}, {8, 37, 40}, {9, 37, 40},
    {12, 37, 40}, {16, 37, 40}, {2, 1, 1}, {8, 1000, 300}, {16, 1000, 300},
};

TEST(formats, rows_read_back_sample_for_sample)
{
    for (format f : {format::png, format::tiff})
        for (const round_trip& c : round_trips) {
            const test_image image = make_image({c.width, c.height, c.planes}, c.width * 31 + c.height);
            SCOPED_TRACE(std::string(name_of(f)) + ", planes " + std::to_string(c.planes) + ", " +
                         std::to_string(c.width) + " x " + std::to_string(c.height));
            memory_output alone, beside;
            encoding result = encode(f, image, alone, false);
            ASSERT_TRUE(result.ok) << result.message;
            // The worker changes where the work is done, not the bytes.
            ASSERT_TRUE(encode(f, image, beside, true).ok);
            EXPECT_EQ(alone.bytes, beside.bytes);

            decoded read = read_back(f, alone.bytes);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.width, c.width);
            ASSERT_EQ(read.height, c.height);
            ASSERT_EQ(read.depth, depth_stored(f, c.planes));
            ASSERT_EQ(read.samples.size(), std::size_t {c.width} * c.height);
            EXPECT_EQ(first_difference(f, image, read), "");
            if (f == format::png) {
                EXPECT_EQ(read.colour_type, PNG_COLOR_TYPE_GRAY);
                EXPECT_EQ(read.significant_bits, c.planes > 1 && c.planes < read.depth ? c.planes : 0);
            } else if (c.planes == 1) {
                EXPECT_EQ(read.compression, COMPRESSION_CCITTFAX4);
                EXPECT_EQ(read.photometric, PHOTOMETRIC_MINISWHITE);
            } else {
                EXPECT_EQ(read.compression, COMPRESSION_ADOBE_DEFLATE);
                EXPECT_EQ(read.photometric, PHOTOMETRIC_MINISBLACK);
                EXPECT_EQ(read.predictor, PREDICTOR_HORIZONTAL);
            }
        }
}

// Pairs of runs, white then black, in rows below blank rows, so that every
// pair is coded in horizontal mode: each white run from 0 and each black
// run from 1 up to beyond the longest make-up code, and runs that take it
// several times.
TEST(formats, g4_codes_every_run_length)
{
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 0; n <= 2700; ++n)
        lengths.push_back(n);
    for (std::uint32_t n : {5119u, 5120u, 5183u, 5184u, 5185u, 5247u, 7679u, 7680u, 7745u})
        lengths.push_back(n);
    const std::uint32_t width = 16000;
    std::vector<std::vector<std::uint32_t>> rows(1); // the pairs of each row
    std::uint32_t used = 0;
    for (std::uint32_t n : lengths) {
        if (used + 2 * n + 1 > width) {
            rows.emplace_back();
            used = 0;
        }
        rows.back().push_back(n);
        used += 2 * n + 1;
    }
    test_image image;
    image.layout = {width, static_cast<std::uint32_t>(2 * rows.size()), 1};
    const std::size_t stride = row_bytes(width);
    image.packed.assign(stride * image.layout.height, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        unsigned char* row = &image.packed[stride * (2 * r + 1)];
        std::uint32_t x = 0;
        for (std::uint32_t n : rows[r]) {
            x += n;
            for (std::uint32_t end = x + n + 1; x < end; ++x)
                row[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
    }
    memory_output out;
    encoding result = encode(format::tiff, image, out, false);
    ASSERT_TRUE(result.ok) << result.message;
    decoded read = read_back(format::tiff, out.bytes);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.samples.size(), std::size_t {image.layout.width} * image.layout.height);
    EXPECT_EQ(first_difference(format::tiff, image, read), "");
}

// BigTIFF, which only files that might pass 4 GiB get: its header, its
// wider directory entries and tables, for one strip and for several.
TEST(formats, bigtiff_reads_back)
{
    for (const image_layout& layout : {image_layout {1729, 300, 1}, image_layout {1729, 20, 1},
                                       image_layout {300, 200, 12}}) {
        SCOPED_TRACE("planes " + std::to_string(layout.planes) + ", height " +
                     std::to_string(layout.height));
        const test_image image = make_image(layout, 3);
        tiff_encoder encoder;
        encoder.always_bigtiff = true;
        memory_output out;
        encoding result = encode(encoder, image, sink_to(out));
        ASSERT_TRUE(result.ok) << result.message;
        ASSERT_GE(out.bytes.size(), 16u);
        EXPECT_EQ(out.bytes[2] + out.bytes[3], 43); // BigTIFF's version, in either byte order
        decoded read = read_back(format::tiff, out.bytes);
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.samples.size(), std::size_t {layout.width} * layout.height);
        EXPECT_EQ(first_difference(format::tiff, image, read), "");
    }
}

TEST(formats, samples_scale_to_the_depth_and_back_exactly)
{
    // Every sample of every plane count, at each depth that may hold it.
    for (int planes = 2; planes <= 16; ++planes)
        for (int depth : {2, 4, 8, 16}) {
            if (depth < planes)
                continue;
            const sample_scaling s = scaling_for(planes, depth);
            const std::uint32_t largest = (1u << planes) - 1;
            EXPECT_EQ(scaled_sample(0, s), 0u);
            EXPECT_EQ(scaled_sample(largest, s), (1u << depth) - 1) << planes << " in " << depth;
            std::uint32_t previous = 0;
            for (std::uint32_t v = 0; v <= largest; ++v) {
                std::uint32_t stored = scaled_sample(v, s);
                ASSERT_EQ(stored >> (depth - planes), v) << planes << " in " << depth;
                ASSERT_TRUE(v == 0 || stored > previous) << planes << " in " << depth << ": " << v;
                previous = stored;
            }
        }
}

// Outputs that refuse bytes: every encoder call after that says false,
// the encoder writes nothing more, and nothing leaks (ASan).
TEST(formats, a_failing_output_ends_the_encoding_cleanly)
{
    enum where { first_byte, midway, last_write, patch };
    for (format f : {format::png, format::tiff})
        for (int planes : {1, 8})
            for (bool worker : {false, true}) {
                const test_image image = make_image({700, 400, planes}, 5);
                memory_output whole;
                ASSERT_TRUE(encode(f, image, whole, worker).ok);
                for (where w : {first_byte, midway, last_write, patch}) {
                    SCOPED_TRACE(std::string(name_of(f)) + ", planes " + std::to_string(planes) +
                                 (worker ? ", worker" : "") + ", failing at " + std::to_string(w));
                    memory_output out;
                    out.limit = w == first_byte ? 0
                                : w == midway   ? whole.bytes.size() / 2
                                : w == last_write ? whole.bytes.size() - 1
                                                : SIZE_MAX;
                    out.refuse_patch = w == patch;
                    encoding result = encode(f, image, out, worker);
                    // PNG never goes back: refusing its patches changes nothing.
                    if (f == format::png && w == patch) {
                        EXPECT_TRUE(result.ok);
                        EXPECT_EQ(out.bytes, whole.bytes);
                        continue;
                    }
                    EXPECT_FALSE(result.ok);
                    EXPECT_NE(result.message, ""); // something to tell the user
                    EXPECT_TRUE(out.refused);
                    EXPECT_TRUE(result.later_calls_refused);
                    EXPECT_EQ(out.calls_after_refusal, 0);
                    EXPECT_FALSE(out.patch_out_of_range);
                }
            }
}

TEST(formats, calls_out_of_turn_are_refused)
{
    const test_image bitmap = make_image({20, 3, 1}, 1);
    const test_image gray = make_image({20, 3, 8}, 2);
    for (format f : {format::png, format::tiff}) {
        SCOPED_TRACE(name_of(f));
        memory_output out;
        auto run = [&](auto& encoder, auto put_gray, auto put_bitmap) {
            // A gray row to a bi-level image.
            EXPECT_TRUE(begin(encoder, bitmap.layout, sink_to(out)));
            EXPECT_FALSE(put_gray(encoder, gray.gray.data()));
            abandon(encoder);
            // A row too many, and a finish a row short.
            EXPECT_TRUE(begin(encoder, bitmap.layout, sink_to(out)));
            for (int y = 0; y < 3; ++y)
                EXPECT_TRUE(put_bitmap(encoder, bitmap.packed.data()));
            EXPECT_FALSE(put_bitmap(encoder, bitmap.packed.data()));
            abandon(encoder);
            EXPECT_TRUE(begin(encoder, bitmap.layout, sink_to(out)));
            EXPECT_TRUE(put_bitmap(encoder, bitmap.packed.data()));
            EXPECT_FALSE(finish(encoder));
            abandon(encoder);
            // Layouts no image has.
            for (image_layout bad : {image_layout {0, 5, 1}, image_layout {5, 0, 1},
                                     image_layout {5, 5, 0}, image_layout {5, 5, 17}}) {
                EXPECT_FALSE(begin(encoder, bad, sink_to(out)));
                EXPECT_STRNE(encoder.message, "");
                abandon(encoder);
            }
        };
        if (f == format::png) {
            png_encoder encoder;
            run(encoder, png_put_gray_row, png_put_bitmap_row);
        } else {
            tiff_encoder encoder;
            run(encoder, tiff_put_gray_row, tiff_put_bitmap_row);
        }
    }
    // PNG holds at most 2^31 - 1 pixels a side; TIFF 2^32 - 1.
    EXPECT_NE(png_layout_problem({0x80000000u, 1, 1}), nullptr);
    EXPECT_NE(png_layout_problem({1, 0x80000000u, 1}), nullptr);
    EXPECT_EQ(png_layout_problem({0x7fffffffu, 0x7fffffffu, 16}), nullptr);
    EXPECT_EQ(tiff_layout_problem({0xffffffffu, 0xffffffffu, 16}), nullptr);
}

// What each encoder says it holds against the most it charged to the
// ledger while encoding, for layouts whose rows, strips or strip tables
// dominate; and every byte it took from the heap was charged: the charge
// is what was allocated, not an estimate.
TEST(formats, memory_stays_within_the_stated_bound)
{
    if (!heap::counted)
        GTEST_SKIP() << "the heap is not counted under ThreadSanitizer";
    // The C library keeps a few hundred bytes from the first thread the
    // process starts, and from loading libpng and zlib, for its whole
    // life: one worker started and both libraries loaded beforehand.
    {
        memory_output out;
        ASSERT_TRUE(encode(format::png, make_image({8, 8, 1}, 1), out, true).ok);
        ASSERT_TRUE(encode(format::tiff, make_image({8, 8, 2}, 1), out, true).ok);
    }
    const image_layout layouts[] = {
        {10000, 300, 1}, {1729, 50, 1}, {8, 70000, 1}, {200000, 3, 1},
        {2000, 100, 8}, {2000, 100, 12}, {100000, 3, 16}, {37, 20, 3},
    };
    for (format f : {format::png, format::tiff})
        for (const image_layout& layout : layouts)
            for (bool worker : {false, true}) {
                SCOPED_TRACE(std::string(name_of(f)) + ", planes " + std::to_string(layout.planes) +
                             ", " + std::to_string(layout.width) + " x " +
                             std::to_string(layout.height) + (worker ? ", worker" : ""));
                const test_image image = make_image(layout, 9);
                memory_output out;
                out.bytes.reserve(image.packed.size() + image.gray.size() * 2 + (1u << 20));
                png_encoder png;
                tiff_encoder tiff;
                png.use_worker = worker;
                tiff.use_worker = worker;
                const std::size_t bound = f == format::png ? png_encoder_bytes(layout, png)
                                                           : tiff_encoder_bytes(layout, tiff);
                memory_ledger ledger;
                const long long before = heap::live.load();
                heap::peak.store(before);
                const bool ok = f == format::png ? encode(png, image, sink_to(out), ledger).ok
                                                 : encode(tiff, image, sink_to(out), ledger).ok;
                const long long taken = heap::peak.load() - before;
                const long long left = heap::live.load() - before;
                ASSERT_TRUE(ok);
                const auto charged = static_cast<long long>(ledger.peak);
                EXPECT_LE(charged, static_cast<long long>(bound));
                // (The heap counts each block as malloc rounded it, a few
                // bytes over what was asked, of a few dozen blocks.)
                EXPECT_LE(taken, charged + 1024);
                // Not a bound so loose that it would turn images away.
                EXPECT_LE(static_cast<long long>(bound), 2 * charged + (2 << 20));
                EXPECT_EQ(left, 0);
                EXPECT_EQ(ledger.charged, 0u);
            }
}

}
