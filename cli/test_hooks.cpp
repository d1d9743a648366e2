#include "cli/test_hooks.h"

#ifdef UNJBIG_TEST_HOOKS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}

bool test_hook_full_decoder_only()
{
    return set("UNJBIG_TEST_FULL_DECODER_ONLY");
}

void test_hook_log_path(void*, const char* line)
{
    const char* path = std::getenv("UNJBIG_TEST_PATH_LOG");
    if (path == nullptr)
        return;
    // A line that cannot be logged would make a test see another path:
    // say so, loudly.
    char text[128];
    int length = std::snprintf(text, sizeof text, "%s\n", line);
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 || write(fd, text, static_cast<std::size_t>(length)) != length) {
        std::fprintf(stderr, "test hook: cannot log the path to %s: %s\n", path, std::strerror(errno));
        std::abort();
    }
    close(fd);
}

const char* test_hook_proc_root()
{
    const char* root = std::getenv("UNJBIG_TEST_PROC_ROOT");
    return root != nullptr ? root : "";
}

bool test_hook_ledger_off()
{
    return set("UNJBIG_TEST_LEDGER_OFF");
}

namespace {

// The paint: a byte pattern laid below the painting frame, far enough for
// any conversion, overwritten where the conversion's frames went.
constexpr std::size_t painted_bytes = 256u << 10;
constexpr unsigned char paint = 0xa5;
unsigned char* paint_top = nullptr;
std::atomic<std::size_t> worker_stack {0};

}

bool test_hook_stack_measured()
{
    return std::getenv("UNJBIG_TEST_STACK_REPORT") != nullptr;
}

// Not inlined, so that its frame is where the conversion's frames start.
[[gnu::noinline]] void test_hook_paint_stack()
{
    // Below this frame, past a margin for the calls that paint.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    paint_top = reinterpret_cast<unsigned char*>(frame - 512);
    std::memset(paint_top - painted_bytes, paint, painted_bytes);
    asm volatile("" ::: "memory");
}

void test_hook_worker_ended(void*, const unsigned char* stack, std::size_t bytes)
{
    // The mapping came zeroed, and the thread's frames wrote from the top
    // down.
    const unsigned char* low = stack;
    while (low < stack + bytes && *low == 0)
        ++low;
    const std::size_t used = static_cast<std::size_t>(stack + bytes - low);
    std::size_t deepest = worker_stack.load();
    while (used > deepest && !worker_stack.compare_exchange_weak(deepest, used)) {
    }
}

void test_hook_report_stack()
{
    const char* path = std::getenv("UNJBIG_TEST_STACK_REPORT");
    if (path == nullptr || paint_top == nullptr)
        return;
    const unsigned char* low = paint_top - painted_bytes;
    while (low < paint_top && *low == paint)
        ++low;
    std::FILE* report = std::fopen(path, "w");
    if (report == nullptr)
        return;
    std::fprintf(report, "main %zu\nworkers %zu\n", static_cast<std::size_t>(paint_top - low) + 512,
                 worker_stack.load());
    std::fclose(report);
}

bool test_hook_crashes(const char* input_name)
{
    const char* name = std::getenv("UNJBIG_TEST_CRASH");
    return name != nullptr && std::strcmp(name, input_name) == 0;
}

void test_hook_crash(void*, std::size_t)
{
    raise(SIGSEGV);
}
#endif
