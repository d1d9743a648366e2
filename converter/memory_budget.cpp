// Deciding up front whether an image can be held. The decoder ends the
// whole process with abort() when one of its allocations fails, so every
// 20-byte header it is about to take, the first and any continuation after
// a finished image, must be refused before the decoder sees it when it
// announces more than this process may hold.
#include "converter.h"
#include "raster.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr std::size_t no_room = std::numeric_limits<std::size_t>::max();

// What the run maps beside the buffers counted below: heap growth in the
// allocator's steps, page rounding of the large buffers, the stdio buffers
// and the writer's 64 KiB output buffer. Measured: a plain decode loop runs
// the sample image at an address limit of 2545 KiB; with this slack the
// tool converts it at 2.8 MiB and refuses cleanly below.
constexpr std::size_t fixed_slack = 512u << 10;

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

std::size_t at_most(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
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

// Beside the images, the decoder sets up for every plane and every layer of
// the header an arithmetic decoder with its 4096 context states and a few
// counters, also when the header arrives: some 30 MB for a tiny image of
// 255 planes and 30 layers.
std::size_t coding_state_bytes(unsigned planes, unsigned layers)
{
    constexpr std::size_t per_plane_and_layer =
        sizeof(jbg_ardec_state) + 4 * sizeof(int) + 4 * sizeof(void*);
    return times(times(planes, layers), per_plane_and_layer);
}

// All the decoder takes when a header arrives: images and coding state.
std::size_t decoder_bytes(unsigned long width, unsigned long height,
                          unsigned planes, unsigned layers)
{
    return plus(planes_bytes(width, height, planes),
                coding_state_bytes(planes, layers));
}

// The fields of a 20-byte header that decide what the decoder allocates.
struct header_fields {
    unsigned lowest;   // DL
    unsigned highest;  // D
    unsigned planes;   // P
    unsigned long width, height, stripe_height;
};

header_fields read_fields(const unsigned char* header)
{
    return {header[0], header[1], header[2], header_field(header + 4),
            header_field(header + 8), header_field(header + 12)};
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

// The writer's buffers for the image a header announces: the merged image,
// made only for PGM (so never for more than 16 planes, which are refused
// or written with -p), and a row of one byte (PBM) or one gray record (PGM)
// per pixel, which for an image of a few rows outweighs everything else.
std::size_t writer_bytes(header_fields image, const run_settings& settings)
{
    bool gray = image.planes > 1 && image.planes <= 16 &&
                settings.selected_plane < 0;
    if (!gray)
        return image.width;
    if (image.lowest <= image.highest)
        limited_size(image.width, image.height, image.lowest, image.highest,
                     settings.max_width, settings.max_height);
    std::size_t merged = times(times(image.width, image.height),
                               (image.planes + 7) / 8);
    return plus(merged, times(image.width, sizeof(gray_pixel)));
}

// The first number in a file, or no_room when there is none ("max" or an
// absent file: no limit).
std::size_t read_number(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return no_room;
    unsigned long long value = 0;
    bool found = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    return found && value < no_room ? static_cast<std::size_t>(value) : no_room;
}

// The value in kB of a "Name:   123 kB" line of a /proc file, in bytes.
std::size_t read_kb_line(const std::string& path, const char* name)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return no_room;
    char line[256];
    std::size_t found = no_room;
    std::size_t name_length = std::strlen(name);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long kb = 0;
        if (std::strncmp(line, name, name_length) == 0 &&
            line[name_length] == ':' &&
            std::sscanf(line + name_length + 1, "%llu", &kb) == 1) {
            found = times(static_cast<std::size_t>(kb), 1024);
            break;
        }
    }
    std::fclose(file);
    return found;
}

// The lowest memory limit of a control group and of the groups above it,
// found under base (the hierarchy's mount point) at the group's path.
std::size_t group_limit(const std::string& base, std::string path,
                        const char* limit_file)
{
    std::size_t lowest = no_room;
    for (;;) {
        lowest = at_most(lowest, read_number(base + path + "/" + limit_file));
        std::size_t slash = path.find_last_of('/');
        if (path.empty() || slash == std::string::npos)
            return lowest;
        path.erase(slash);
    }
}

// Whether a comma-separated list of cgroup v1 controllers holds "memory".
bool names_memory_controller(const char* controllers)
{
    for (const char* name = controllers; name != nullptr;) {
        const char* comma = std::strchr(name, ',');
        std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - name)
                                              : std::strlen(name);
        if (length == 6 && std::strncmp(name, "memory", 6) == 0)
            return true;
        name = comma != nullptr ? comma + 1 : nullptr;
    }
    return false;
}

// The memory limit of the control groups the process runs in: cgroup v2
// (memory.max, mounted at /sys/fs/cgroup or, on hybrid systems, at
// /sys/fs/cgroup/unified) and v1 (memory.limit_in_bytes). Inside a
// container the group's path may name the host's hierarchy while only the
// container's own group is mounted; walking up to the mount point finds
// its limit then.
std::size_t control_group_limit(const std::string& root)
{
    std::FILE* groups = std::fopen((root + "/proc/self/cgroup").c_str(), "r");
    if (groups == nullptr)
        return no_room;
    std::size_t lowest = no_room;
    char line[4096];
    while (std::fgets(line, sizeof line, groups) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char* controllers = std::strchr(line, ':');
        char* path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr)
            continue;
        *path++ = '\0';
        ++controllers;
        std::string group = std::strcmp(path, "/") == 0 ? "" : path;
        if (*controllers == '\0') {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                lowest = at_most(lowest, group_limit(root + mount, group, "memory.max"));
        } else if (names_memory_controller(controllers)) {
            lowest = at_most(lowest, group_limit(root + "/sys/fs/cgroup/memory", group,
                                                 "memory.limit_in_bytes"));
        }
    }
    std::fclose(groups);
    return lowest;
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

// What a resource limit leaves beyond what the process already uses.
std::size_t limit_left(int resource, std::size_t used)
{
    rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_room;
    std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
    return used < cap ? cap - used : 0;
}

[[noreturn]] void refuse(const char* input_name)
{
    raster_fatal("Problem with input file '%s': %s\n", input_name,
                 jbg_strerror(JBG_ENOMEM));
}

void check_fit(std::size_t held, bool held_is_mapped, std::size_t extra,
               const char* input_name)
{
    if (held == no_room || extra == no_room || !memory_fits(held, held_is_mapped, extra))
        refuse(input_name);
}

}

memory_room measure_memory_room(const std::string& root)
{
    memory_room room;
    room.machine = at_most(physical_memory(), control_group_limit(root));
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    room.address_space =
        limit_left(RLIMIT_AS, times(read_number(root + "/proc/self/statm"), page));
    // Since Linux 4.7 RLIMIT_DATA counts private writable mappings as well
    // as the heap: exactly what VmData shows.
    room.data = limit_left(RLIMIT_DATA, read_kb_line(root + "/proc/self/status", "VmData"));
    if (read_number(root + "/proc/sys/vm/overcommit_memory") == 2) {
        std::size_t limit = read_kb_line(root + "/proc/meminfo", "CommitLimit");
        std::size_t committed = read_kb_line(root + "/proc/meminfo", "Committed_AS");
        if (limit != no_room && committed != no_room)
            room.commit = committed < limit ? limit - committed : 0;
    }
    return room;
}

bool memory_fits(std::size_t held, bool held_is_mapped, std::size_t extra)
{
    memory_room room = measure_memory_room("");
    std::size_t needed = plus(plus(held, extra), fixed_slack);
    std::size_t to_map = held_is_mapped ? plus(extra, fixed_slack) : needed;
    std::size_t mappable = at_most(at_most(room.address_space, room.data), room.commit);
    return needed != no_room && needed <= room.machine && to_map <= mappable;
}

std::size_t decoder_plane_bytes(const jbg_dec_state* state)
{
    return decoder_bytes(state->xd, state->yd,
                         static_cast<unsigned>(state->planes),
                         static_cast<unsigned>(state->d - state->dl + 1));
}

bool header_fits(const unsigned char* header, const run_settings& settings,
                 std::size_t beside)
{
    // A header the decoder refuses never allocates anything: leave it to
    // the decoder's own, more telling error.
    if (!decoder_takes_header(nullptr, header))
        return true;
    header_fields image = read_fields(header);
    std::size_t held = decoder_bytes(image.width, image.height, image.planes,
                                     image.highest + 1);
    std::size_t extra = plus(writer_bytes(image, settings), beside);
    return held != no_room && extra != no_room && memory_fits(held, false, extra);
}

void check_memory_for_header(const unsigned char* header,
                             const run_settings& settings,
                             const char* input_name)
{
    if (!header_fits(header, settings))
        refuse(input_name);
}

bool decoder_takes_header(const jbg_dec_state* held, const unsigned char* header)
{
    header_fields image = read_fields(header);
    unsigned order = header[18];
    // Measured on libjbig 2.1: headers it refuses on their face, with
    // nothing allocated.
    if (header[3] != 0 || image.planes == 0 || image.width == 0 ||
        image.height == 0 || image.height == 0xffffffffUL ||
        image.stripe_height == 0 || header[16] > 127 || (header[19] & 0x80) != 0 ||
        (order & 0xf0) != 0 || full_decoder_rejects_order(order) ||
        image.highest < image.lowest || image.highest >= 32 ||
        (static_cast<unsigned long long>(image.stripe_height) << image.highest) > 0xffffffffULL)
        return false;
    if (held == nullptr)
        return image.lowest == 0;
    // After a finished image it takes a header as the image's next layers
    // when they and the plane count continue it, the order has neither
    // HITOLO nor SEQ, and either side (not necessarily both) is the held
    // one doubled once per new layer.
    if (image.lowest != static_cast<unsigned>(held->d) + 1 ||
        image.planes != static_cast<unsigned>(held->planes) || (order & 0x0c) != 0)
        return false;
    // From 1 to 31 doublings of a side below 2^32: no overflow.
    unsigned doublings = image.highest - static_cast<unsigned>(held->d);
    return static_cast<unsigned long long>(held->xd) << doublings == image.width ||
           static_cast<unsigned long long>(held->yd) << doublings == image.height;
}

void check_memory_for_continuation(const jbg_dec_state* state,
                                   const unsigned char* header,
                                   const run_settings& settings,
                                   const char* input_name)
{
    if (!decoder_takes_header(state, header))
        return;
    // The held planes are replaced, but only once the new ones exist.
    header_fields image = read_fields(header);
    std::size_t added = decoder_bytes(image.width, image.height, image.planes,
                                      image.highest - image.lowest + 1);
    check_fit(decoder_plane_bytes(state), true,
              plus(added, writer_bytes(image, settings)), input_name);
}
