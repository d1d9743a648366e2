// Measuring the room: the machine's memory or a control group's limit,
// the resource limits beyond what the process uses, and under strict
// overcommit what is left to commit.
#include "conversion/memory/room.h"
#include "conversion/memory/sizes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t no_room = std::numeric_limits<std::size_t>::max();


std::size_t at_most(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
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
            found = size_times(static_cast<std::size_t>(kb), 1024);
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

memory_room measure_memory_room(const std::string& root)
{
    memory_room room;
    room.machine = at_most(physical_memory(), control_group_limit(root));
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    room.address_space = limit_left(
        RLIMIT_AS, [&] { return size_times(read_number(root + "/proc/self/statm"), page); },
        assumed_mapped_bytes);
    // Since Linux 4.7 RLIMIT_DATA counts private writable mappings as well
    // as the heap: exactly what VmData shows.
    room.data = limit_left(
        RLIMIT_DATA, [&] { return read_kb_line(root + "/proc/self/status", "VmData"); },
        assumed_data_bytes);
    if (read_number(root + "/proc/sys/vm/overcommit_memory") == 2) {
        std::size_t limit = read_kb_line(root + "/proc/meminfo", "CommitLimit");
        std::size_t committed = read_kb_line(root + "/proc/meminfo", "Committed_AS");
        if (limit != no_room && committed != no_room)
            room.commit = committed < limit ? limit - committed : 0;
    }
    return room;
}

