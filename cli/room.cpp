// Measuring the room: the machine's memory or a control group's limit,
// the resource limits beyond what the process uses, and under strict
// overcommit what is left to commit.
#include "cli/room.h"

#include "conversion/memory/sizes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

constexpr std::size_t no_room = std::numeric_limits<std::size_t>::max();

std::size_t at_most(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
}

// A path built from pieces, in a fixed buffer: measuring allocates
// nothing, so that it works when memory is short, which is when it is
// asked. A path too long to fit is one that cannot be read.
struct path_text {
    char text[512] = {};
    std::size_t length = 0;
    bool fits = true;
};

path_text& operator<<(path_text& path, const char* piece)
{
    std::size_t n = std::strlen(piece);
    if (!path.fits || n >= sizeof path.text - path.length) {
        path.fits = false;
        return path;
    }
    std::memcpy(path.text + path.length, piece, n + 1);
    path.length += n;
    return path;
}

// Reads a file a line at a time through a small buffer, with open(2) and
// read(2): no stream, no allocation. Lines longer than the buffer come in
// pieces, which no caller mistakes for a line it looks for.
struct line_reader {
    int fd = -1;
    char buffer[256];
    std::size_t start = 0;
    std::size_t end = 0;
    char line[256];

    explicit line_reader(const path_text& path)
        : fd(path.fits ? open(path.text, O_RDONLY | O_CLOEXEC) : -1)
    {
    }
    ~line_reader()
    {
        if (fd >= 0)
            close(fd);
    }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // The next line, without its newline, in line; false at the end.
    bool next()
    {
        std::size_t n = 0;
        for (;;) {
            if (start == end) {
                ssize_t got = fd >= 0 ? read(fd, buffer, sizeof buffer) : 0;
                if (got <= 0) {
                    line[n] = '\0';
                    return n > 0;
                }
                start = 0;
                end = static_cast<std::size_t>(got);
            }
            char c = buffer[start++];
            if (c == '\n' || n == sizeof line - 1) {
                line[n] = '\0';
                return true;
            }
            line[n++] = c;
        }
    }
};

// The first number in a file, or no_room when there is none ("max" or an
// absent file: no limit).
std::size_t read_number(const path_text& path)
{
    line_reader file(path);
    unsigned long long value = 0;
    if (!file.next() || std::sscanf(file.line, "%llu", &value) != 1 || value >= no_room)
        return no_room;
    return static_cast<std::size_t>(value);
}

// The value in kB of a "Name:   123 kB" line of a /proc file, in bytes.
std::size_t read_kb_line(const path_text& path, const char* name)
{
    line_reader file(path);
    std::size_t name_length = std::strlen(name);
    while (file.next()) {
        unsigned long long kb = 0;
        if (std::strncmp(file.line, name, name_length) == 0 && file.line[name_length] == ':' &&
            std::sscanf(file.line + name_length + 1, "%llu", &kb) == 1)
            return size_times(static_cast<std::size_t>(kb), 1024);
    }
    return no_room;
}

// The lowest memory limit of a control group and of the groups above it,
// found under base (the hierarchy's mount point) at the group's path
// (which this shortens as it walks up).
std::size_t group_limit(const path_text& base, char* group, const char* limit_file)
{
    std::size_t lowest = no_room;
    for (;;) {
        path_text path = base;
        path << group << "/" << limit_file;
        lowest = at_most(lowest, read_number(path));
        char* slash = std::strrchr(group, '/');
        if (*group == '\0' || slash == nullptr)
            return lowest;
        *slash = '\0';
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
std::size_t control_group_limit(const char* root)
{
    path_text groups_path;
    groups_path << root << "/proc/self/cgroup";
    line_reader groups(groups_path);
    std::size_t lowest = no_room;
    while (groups.next()) {
        char* controllers = std::strchr(groups.line, ':');
        char* path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr)
            continue;
        *path++ = '\0';
        ++controllers;
        char group[256];
        std::snprintf(group, sizeof group, "%s", std::strcmp(path, "/") == 0 ? "" : path);
        if (*controllers == '\0') {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                path_text base;
                base << root << mount;
                char walked[256];
                std::memcpy(walked, group, sizeof walked);
                lowest = at_most(lowest, group_limit(base, walked, "memory.max"));
            }
        } else if (names_memory_controller(controllers)) {
            path_text base;
            base << root << "/sys/fs/cgroup/memory";
            lowest = at_most(lowest, group_limit(base, group, "memory.limit_in_bytes"));
        }
    }
    return lowest;
}

std::size_t physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return no_room;
    return size_times(static_cast<std::size_t>(pages),
                 static_cast<std::size_t>(page_size));
}

// What a resource limit leaves beyond what the process uses. The use is
// read only when there is a limit; where it cannot be read, assumed
// stands in for it.
template <typename read_use>
std::size_t limit_left(int resource, read_use use, std::size_t assumed)
{
    rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_room;
    std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
    std::size_t used = use();
    if (used == no_room)
        used = assumed;
    return used < cap ? cap - used : 0;
}

}

memory_room measure_memory_room(const char* root)
{
    memory_room room;
    room.machine = at_most(physical_memory(), control_group_limit(root));
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    path_text statm, status, overcommit, meminfo;
    statm << root << "/proc/self/statm";
    status << root << "/proc/self/status";
    overcommit << root << "/proc/sys/vm/overcommit_memory";
    meminfo << root << "/proc/meminfo";
    room.address_space = limit_left(
        RLIMIT_AS, [&] { return size_times(read_number(statm), page); }, assumed_mapped_bytes);
    // Since Linux 4.7 RLIMIT_DATA counts private writable mappings as well
    // as the heap: exactly what VmData shows.
    room.data = limit_left(
        RLIMIT_DATA, [&] { return read_kb_line(status, "VmData"); }, assumed_data_bytes);
    if (read_number(overcommit) == 2) {
        std::size_t limit = read_kb_line(meminfo, "CommitLimit");
        std::size_t committed = read_kb_line(meminfo, "Committed_AS");
        if (limit != no_room && committed != no_room)
            room.commit = committed < limit ? limit - committed : 0;
    }
    return room;
}


namespace {

// What the run maps beside the buffers it charges: heap growth in the
// allocator's steps, page rounding of the large buffers, the stdio
// buffers, the stack. Measured: a plain decode loop runs the sample image
// at an address limit of 2545 KiB; with this slack the tool converts it
// below 3.3 MiB and refuses cleanly under less.
constexpr std::size_t fixed_slack = 512u << 10;

std::size_t minus(std::size_t a, std::size_t b)
{
    return a > b ? a - b : 0;
}

// A limit on what the process uses (mapped or data bytes) is measured
// against what it uses now, which holds everything charged so far: those
// bytes count toward the capacity again.
std::size_t capacity_by_use(std::size_t left, std::size_t charged)
{
    return left == no_room ? no_room : minus(size_plus(left, charged), fixed_slack);
}

bool limit_set(int resource)
{
    rlimit limit {};
    return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool tight(void* context)
{
    const auto& source = *static_cast<const room_source*>(context);
    return limit_set(RLIMIT_AS) || limit_set(RLIMIT_DATA) || *source.proc_root != '\0';
}

ledger_capacity measure(void* context, std::size_t charged)
{
    const auto& source = *static_cast<const room_source*>(context);
    ledger_capacity capacity;
    if (source.fits_everything)
        return capacity;
    const memory_room room = measure_memory_room(source.proc_root);
    if (room.machine != no_room)
        capacity.machine = minus(room.machine, fixed_slack);
    capacity.process = capacity.machine;
    for (std::size_t left : {room.address_space, room.data, room.commit})
        capacity.process = at_most(capacity.process, capacity_by_use(left, charged));
    return capacity;
}

}

ledger_room measured_room(const room_source& source)
{
    ledger_room room;
    room.context = const_cast<room_source*>(&source);
    room.tight = tight;
    room.measure = measure;
    return room;
}
