// Deciding up front whether an image can be held. The decoder ends the
// whole process with abort() when one of its allocations fails, so a
// 20-byte header that announces a huge image must be refused before the
// decoder sees it.
#include "converter.h"
#include "raster.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace {

constexpr std::size_t no_room = std::numeric_limits<std::size_t>::max();

// Slack for the decoder's per-line and per-layer state and for the
// process's own runtime beside the large buffers.
constexpr std::size_t fixed_slack = 16u << 20;

// ceil(x / 2^n), for any n.
unsigned long ceil_half(unsigned long x, unsigned n)
{
    if (n >= 32)
        return x != 0 ? 1 : 0;
    unsigned long reduced = x >> n;
    return (x & ((1UL << n) - 1)) != 0 ? reduced + 1 : reduced;
}

// a * b, or no_room when it overflows.
std::size_t times(std::size_t a, std::size_t b)
{
    std::size_t product;
    return __builtin_mul_overflow(a, b, &product) ? no_room : product;
}

std::size_t plus(std::size_t a, std::size_t b)
{
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? no_room : sum;
}

std::size_t bitmap_bytes(unsigned long width, unsigned long height)
{
    return times((width >> 3) + ((width & 7) != 0 ? 1 : 0), height);
}

// The decoder keeps, for each plane, the image of the highest layer and
// of the layer below it, both allocated when the header arrives; the
// -x/-y limits do not make those buffers smaller.
std::size_t planes_bytes(unsigned long width, unsigned long height,
                         unsigned planes)
{
    std::size_t per_plane = plus(bitmap_bytes(width, height),
                                 bitmap_bytes(ceil_half(width, 1),
                                              ceil_half(height, 1)));
    return times(per_plane, planes);
}

// Beside the images, the decoder sets up for every plane and every layer an
// arithmetic decoder with its 4096 context states and a few counters, also
// when the header arrives: some 30 MB for a tiny image of 255 planes and
// 30 layers.
std::size_t coding_state_bytes(unsigned planes, unsigned layers)
{
    constexpr std::size_t per_plane_and_layer =
        sizeof(jbg_ardec_state) + 4 * sizeof(int) + 4 * sizeof(void*);
    return times(times(planes, layers), per_plane_and_layer);
}

// All the decoder takes when the header arrives: images and coding state.
std::size_t decoder_bytes(unsigned long width, unsigned long height,
                          unsigned planes, unsigned layers)
{
    return plus(planes_bytes(width, height, planes),
                coding_state_bytes(planes, layers));
}

std::size_t physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return no_room;
    return times(static_cast<std::size_t>(pages),
                 static_cast<std::size_t>(page_size));
}

// What is left of the address-space limit (ulimit -v) beyond what the
// process has already mapped.
std::size_t address_space_left()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_room;
    std::size_t mapped = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(statm, "%lu", &pages) == 1)
            mapped = times(pages, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        std::fclose(statm);
    }
    std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
    return mapped < cap ? cap - mapped : 0;
}

[[noreturn]] void refuse(const char* input_name)
{
    raster_fatal("Problem with input file '%s': %s\n", input_name,
                 jbg_strerror(JBG_ENOMEM));
}

// The size the decoder reports when the limits stop it early: the highest
// layer that fits both limits (0 means no limit), but never below the
// lowest layer. Used only to judge the gray buffer ahead of decoding; the
// writer checks again at the size actually decoded.
void limited_size(unsigned long& width, unsigned long& height, unsigned lowest,
                  unsigned highest, unsigned long max_width,
                  unsigned long max_height)
{
    for (unsigned layer = highest; layer > lowest; --layer) {
        unsigned long w = ceil_half(width, highest - layer);
        unsigned long h = ceil_half(height, highest - layer);
        if ((max_width == 0 || w <= max_width) &&
            (max_height == 0 || h <= max_height)) {
            width = w;
            height = h;
            return;
        }
    }
    width = ceil_half(width, highest - lowest);
    height = ceil_half(height, highest - lowest);
}

}

bool memory_fits(std::size_t held, bool held_is_mapped, std::size_t extra)
{
    std::size_t needed = plus(plus(held, extra), fixed_slack);
    std::size_t to_map = held_is_mapped ? plus(extra, fixed_slack) : needed;
    return needed != no_room && needed <= physical_memory() &&
           to_map <= address_space_left();
}

std::size_t decoder_plane_bytes(const jbg_dec_state* state)
{
    return decoder_bytes(state->xd, state->yd,
                         static_cast<unsigned>(state->planes),
                         static_cast<unsigned>(state->d - state->dl + 1));
}

void check_memory_for_header(const unsigned char* header,
                             const run_settings& settings,
                             const char* input_name)
{
    unsigned lowest = header[0];
    unsigned highest = header[1];
    unsigned planes = header[2];
    unsigned long width = header_field(header + 4);
    unsigned long height = header_field(header + 8);
    // A header the decoder rejects on its face (a first BIE must start at
    // layer 0; no size, stripe height or plane count may be 0) never
    // allocates anything: leave it to the decoder's own, more telling error.
    if (lowest != 0 || planes == 0 || width == 0 || height == 0 ||
        header_field(header + 12) == 0)
        return;
    std::size_t held = decoder_bytes(width, height, planes, highest + 1);

    // Then the writer's buffers: the merged image for PGM, and a row of one
    // byte (PBM) or one gray record (PGM) per pixel, which for an image of
    // a few rows outweighs everything else.
    std::size_t merged = 0;
    std::size_t row = width;
    if (planes > 1 && settings.selected_plane < 0 && lowest <= highest) {
        limited_size(width, height, lowest, highest, settings.max_width,
                     settings.max_height);
        merged = times(times(width, height), (planes + 7) / 8);
        row = times(width, sizeof(gray_pixel));
    }
    std::size_t extra = plus(merged, row);
    if (held == no_room || extra == no_room || !memory_fits(held, false, extra))
        refuse(input_name);
}
