// The memory check's two judgements, each against what it stands for: which
// headers the decoder takes and allocates for, first or after a finished
// image (the decoder itself is asked), and what the limits of a process's surroundings
// leave (files of a made-up /proc and /sys).
#include "converter.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// A finished image of width x height, one empty stripe per two rows.
std::string finished_image(std::uint32_t width, std::uint32_t height)
{
    std::string bie = make_header(0, 0, 1, width, height, 2, 0, 0, 3, 0x1c);
    for (std::uint32_t stripe = 0; stripe < (height + 1) / 2; ++stripe)
        bie += "\xff\x02";
    return bie;
}

// Hands header to the decoder, as the first header or after the finished
// image, and compares with the check's prediction. A header predicted as
// refused must be refused: the check counts no memory for it. A first
// header predicted as taken may still be refused for a reason the check
// does not model (orders with HITOLO or SEQ on layered images, by option):
// the decoder's own message then stands. For continuations the prediction
// is exact.
void compare(const std::string& image, const std::string& header)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    std::string bytes = image;
    std::size_t consumed = 0;
    bool first = image.empty();
    if (!first) {
        ASSERT_EQ(jbg_dec_in(&state, reinterpret_cast<unsigned char*>(bytes.data()),
                             bytes.size(), &consumed),
                  JBG_EOK);
    }
    bool predicted = decoder_takes_header(
        first ? nullptr : &state, reinterpret_cast<const unsigned char*>(header.data()));
    std::string copy = header;
    int result = jbg_dec_in(&state, reinterpret_cast<unsigned char*>(copy.data()),
                            copy.size(), &consumed);
    bool taken = result == JBG_EAGAIN;
    EXPECT_TRUE(first ? predicted || !taken : predicted == taken)
        << "header " << testing::PrintToString(std::vector<unsigned char>(header.begin(), header.end()))
        << (first ? " first: " : " after an image: ") << jbg_strerror(result)
        << (predicted ? ", predicted taken" : ", predicted refused");
    jbg_dec_free(&state);
}

// Every field alone on a header the decoder takes.
void compare_fields(const std::string& image, int lowest, int highest,
                    std::uint32_t width, std::uint32_t height)
{
    auto next = [&](std::uint32_t l0, int mx, int my, int order, int options) {
        return make_header(lowest, highest, 1, width, height, l0, mx, my, order, options);
    };
    for (std::uint32_t l0 : {0u, 1u, 3u, 1000u, 0x3fffffffu, 0x40000000u, 0x7fffffffu,
                             0x80000000u, 0xffffffffu})
        compare(image, next(l0, 0, 0, 3, 0x1c));
    for (int mx : {0, 127, 128, 255})
        compare(image, next(1, mx, 0, 3, 0x1c));
    for (int my : {0, 1, 255})
        compare(image, next(1, 0, my, 3, 0x1c));
    for (int order = 0; order < 256; ++order)
        compare(image, next(1, 0, 0, order, 0x1c));
    for (int options = 0; options < 256; ++options)
        compare(image, next(1, 0, 0, 3, options));
    std::string reserved = next(1, 0, 0, 3, 0x1c);
    reserved[3] = 5;
    compare(image, reserved);
    compare(image, make_header(lowest, highest, 1, width, 0xffffffffu, 1, 0, 0, 3, 0x1c));
}

TEST(Headers, FirstHeaderPredictedAsTheDecoderDecides)
{
    for (int lowest : {0, 1})
        for (int highest : {0, 1, 2, 31, 32})
            for (int planes : {0, 1, 2})
                for (std::uint32_t w : {0u, 1u, 9u})
                    for (std::uint32_t h : {0u, 1u, 9u})
                        compare("", make_header(lowest, highest, planes, w, h, 1, 0, 0, 3, 0x1c));
    for (int highest : {0, 1, 2})
        compare_fields("", 0, highest, 9, 9);
}

TEST(Headers, ContinuationPredictedAsTheDecoderDecides)
{
    for (auto [width, height] : {std::pair {1u, 1u}, std::pair {5u, 7u}}) {
        const std::string image = finished_image(width, height);
        // Layers, planes and sizes around the held image doubled.
        for (int lowest : {0, 1, 2})
            for (int highest : {0, 1, 2, 3, 32, 63, 64})
                for (int planes : {1, 2})
                    for (std::uint32_t w : {0u, 1u, width, 2 * width, 2 * width + 1, 4 * width, 8 * width})
                        for (std::uint32_t h : {0u, 1u, height, 2 * height, 2 * height - 1, 4 * height, 8 * height})
                            compare(image, make_header(lowest, highest, planes, w, h, 1, 0, 0, 3, 0x1c));
        compare_fields(image, 1, 2, 4 * width, 4 * height);
    }
}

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
        EXPECT_EQ(measure_memory_room(root.path).machine, expected) << c.name;
    }
}

TEST(MemoryRoom, StrictOvercommitLeavesWhatIsUncommitted)
{
    fake_root root;
    root.put("proc/meminfo", "MemTotal:  8000 kB\nCommitLimit:    1000 kB\nCommitted_AS:    400 kB\n");
    root.put("proc/sys/vm/overcommit_memory", "2\n");
    EXPECT_EQ(measure_memory_room(root.path).commit, 600u * 1024);
    root.put("proc/meminfo", "CommitLimit:    1000 kB\nCommitted_AS:   1400 kB\n");
    EXPECT_EQ(measure_memory_room(root.path).commit, 0u);
    // Heuristic overcommit promises nothing to count.
    root.put("proc/sys/vm/overcommit_memory", "0\n");
    EXPECT_EQ(measure_memory_room(root.path).commit, SIZE_MAX);
}

TEST(MemoryRoom, ResourceLimitsLeaveWhatIsNotInUse)
{
    fake_root root;
    root.put("proc/self/status", "Name:\tunjbig\nVmSize:\t   9000 kB\nVmData:\t   1000 kB\n");
    root.put("proc/self/statm", "2048 100 50 10 0 120 0\n");
    rlimit saved_data {}, saved_as {};
    getrlimit(RLIMIT_DATA, &saved_data);
    getrlimit(RLIMIT_AS, &saved_as);
    rlimit data {64 * mib, saved_data.rlim_max};
    rlimit address {1024 * mib, saved_as.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &data), 0);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &address), 0);
    memory_room room = measure_memory_room(root.path);
    setrlimit(RLIMIT_DATA, &saved_data);
    setrlimit(RLIMIT_AS, &saved_as);
    EXPECT_EQ(room.data, 64 * mib - 1000 * 1024);
    EXPECT_EQ(room.address_space, 1024 * mib - 2048 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

}
