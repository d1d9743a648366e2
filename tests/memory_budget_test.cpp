// The memory room: what the limits of a process's surroundings leave,
// read from files of a made-up /proc and /sys by the program, and the
// ledger that learns it through its room hooks.
#include "cli/room.h"
#include "conversion/memory/ledger.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// A made-up root holding the files that the check reads.
struct fake_root {
    std::string path = scratch_directory();
    void put(const std::string& name, const std::string& text) const
    {
        std::string dir = path;
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir((path + "/" + name.substr(0, slash)).c_str(), 0755);
        write_file(path + "/" + name, text);
    }
};

constexpr std::size_t mib = 1u << 20;

std::size_t machine_memory()
{
    return measure_memory_room("/nonexistent").machine;
}

struct group_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t machine; // 0: the machine's own memory
};

TEST(MemoryRoom, ControlGroupLimits)
{
    const std::vector<group_case> cases = {
        {"v2, the lowest limit on the way up counts",
         {{"proc/self/cgroup", "0::/batch/job\n"},
          {"sys/fs/cgroup/batch/job/memory.max", "max\n"},
          {"sys/fs/cgroup/batch/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/memory.max", "2147483648\n"}},
         1024 * mib},
        {"v2 without a limit", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "max\n"}}, 0},
        {"v2 beside v1 controllers, mounted as unified",
         {{"proc/self/cgroup", "4:cpu:/\n0::/job\n"},
          {"sys/fs/cgroup/unified/job/memory.max", "536870912\n"}},
         512 * mib},
        {"v1 memory controller",
         {{"proc/self/cgroup", "5:blkio:/\n4:memory:/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"}},
         256 * mib},
        {"v1 joined controllers",
         {{"proc/self/cgroup", "3:cpuacct,memory:/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"}},
         256 * mib},
        {"v1 in a container: the host's path, the container's group at the mount",
         {{"proc/self/cgroup", "4:memory:/docker/0123abcd\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "402653184\n"}},
         384 * mib},
        {"v1 without a limit",
         {{"proc/self/cgroup", "4:memory:/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         0},
        {"a controller named like memory is not it",
         {{"proc/self/cgroup", "4:memory_x:/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
         0},
    };
    for (const group_case& c : cases) {
        fake_root root;
        for (const auto& [name, text] : c.files)
            root.put(name, text);
        std::size_t expected = c.machine != 0 ? c.machine : machine_memory();
        EXPECT_EQ(measure_memory_room(root.path.c_str()).machine, expected) << c.name;
    }
}

TEST(MemoryRoom, StrictOvercommitLeavesWhatIsUncommitted)
{
    fake_root root;
    root.put("proc/meminfo", "MemTotal:  8000 kB\nCommitLimit:    1000 kB\nCommitted_AS:    400 kB\n");
    root.put("proc/sys/vm/overcommit_memory", "2\n");
    EXPECT_EQ(measure_memory_room(root.path.c_str()).commit, 600u * 1024);
    root.put("proc/meminfo", "CommitLimit:    1000 kB\nCommitted_AS:   1400 kB\n");
    EXPECT_EQ(measure_memory_room(root.path.c_str()).commit, 0u);
    // Heuristic overcommit promises nothing to count.
    root.put("proc/sys/vm/overcommit_memory", "0\n");
    EXPECT_EQ(measure_memory_room(root.path.c_str()).commit, SIZE_MAX);
}

// The room measured under root with this process's data limit at 64 MiB
// and its address-space limit at 1 GiB, the limits restored after.
memory_room room_under_limits(const std::string& root)
{
    rlimit saved_data {}, saved_as {};
    getrlimit(RLIMIT_DATA, &saved_data);
    getrlimit(RLIMIT_AS, &saved_as);
    rlimit data {64 * mib, saved_data.rlim_max};
    rlimit address {1024 * mib, saved_as.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_DATA, &data), 0);
    EXPECT_EQ(setrlimit(RLIMIT_AS, &address), 0);
    memory_room room = measure_memory_room(root.c_str());
    setrlimit(RLIMIT_DATA, &saved_data);
    setrlimit(RLIMIT_AS, &saved_as);
    return room;
}

TEST(MemoryRoom, ResourceLimitsLeaveWhatIsNotInUse)
{
    fake_root root;
    root.put("proc/self/status", "Name:\tunjbig\nVmSize:\t   9000 kB\nVmData:\t   1000 kB\n");
    root.put("proc/self/statm", "2048 100 50 10 0 120 0\n");
    memory_room room = room_under_limits(root.path);
    EXPECT_EQ(room.data, 64 * mib - 1000 * 1024);
    EXPECT_EQ(room.address_space, 1024 * mib - 2048 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

// Without /proc (a chroot, a minimal container) what the process uses is
// unknown: it is taken as what the tool uses at its start, not as all of
// the limit, which would refuse every image.
TEST(MemoryRoom, UnknownUseIsTheToolsOwnNotEverything)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime cannot map its memory under the limit set here";
    fake_root empty;
    memory_room room = room_under_limits(empty.path);
    EXPECT_EQ(room.data, 64 * mib - assumed_data_bytes);
    EXPECT_EQ(room.address_space, 1024 * mib - assumed_mapped_bytes);
}

// A room of 6 MiB, smaller than any machine the tool starts on, that
// counts how often it was measured and notes what the ledger held then.
struct counted_room {
    bool tight = false;
    int measured = 0;
    std::size_t charged_then = 0;
};

ledger_room counted(counted_room& room)
{
    ledger_room hooks;
    hooks.context = &room;
    hooks.tight = [](void* context) { return static_cast<counted_room*>(context)->tight; };
    hooks.measure = [](void* context, std::size_t charged) {
        auto& room = *static_cast<counted_room*>(context);
        ++room.measured;
        room.charged_then = charged;
        return ledger_capacity {6 * mib, 6 * mib};
    };
    return hooks;
}

// The full decoder's run, started after a path that grew past a small
// run and so measured the room, must get the verdict it gets alone: a
// small run fits, measured or not; and measuring, which costs more than
// a small page, is done once, and only when a run grows past small.
TEST(Ledger, ASmallRunFitsWhetherOrNotTheRoomWasMeasured)
{
    counted_room room;
    memory_ledger ledger;
    ledger.room = counted(room);
    ASSERT_TRUE(ledger_charge(ledger, 5 * mib));
    EXPECT_TRUE(ledger_fits(ledger, 2 * mib));
    EXPECT_EQ(room.measured, 0) << "a small run measured";
    EXPECT_FALSE(ledger_fits(ledger, small_run_bytes));
    EXPECT_EQ(room.measured, 1);
    EXPECT_EQ(room.charged_then, 5 * mib) << "the room measured without what the ledger held";
    EXPECT_TRUE(ledger_fits(ledger, 2 * mib)) << "measured, a small run is refused";
    EXPECT_FALSE(ledger_fits(ledger, small_run_bytes));
    EXPECT_EQ(room.measured, 1) << "measured again";
    ledger_release(ledger, 5 * mib);
}

struct room_case {
    const char* name;
    bool hooks;                  // the room measured through them, or as set
    bool tight;                  // what the hooks say
    std::size_t set_capacity;    // the caller's capacity (SIZE_MAX: none set)
    std::size_t extra;           // asked of an empty ledger
    bool fits;
    int measured;
};

// Who says what the room is: without hooks (a library caller) the
// capacity it set, or no limit; with them a tight room is measured at
// once, and a room that is not only past a small run.
TEST(Ledger, TheRoomIsTheCallersOrMeasuredThroughItsHooks)
{
    const std::vector<room_case> cases = {
        {"no hooks, nothing set: no limit", false, false, SIZE_MAX, SIZE_MAX / 2, true, 0},
        {"no hooks: the capacity set", false, false, 6 * mib, 7 * mib, false, 0},
        {"no hooks: within the capacity set", false, false, 6 * mib, 6 * mib, true, 0},
        {"no hooks: no small run fits beyond the capacity set", false, false, 1 * mib, 2 * mib,
         false, 0},
        {"hooks: a small run fits unmeasured", true, false, SIZE_MAX, 7 * mib, true, 0},
        {"hooks: a larger one is measured", true, false, SIZE_MAX, small_run_bytes + 1, false, 1},
        {"hooks, tight: even a small run is measured", true, true, SIZE_MAX, 7 * mib, false, 1},
        {"hooks, tight: within the room", true, true, SIZE_MAX, 6 * mib, true, 1},
    };
    for (const room_case& c : cases) {
        counted_room room;
        room.tight = c.tight;
        memory_ledger ledger;
        if (c.hooks)
            ledger.room = counted(room);
        ledger.capacity.process = c.set_capacity;
        EXPECT_EQ(ledger_fits(ledger, c.extra), c.fits) << c.name;
        EXPECT_EQ(room.measured, c.measured) << c.name;
    }
}

}
