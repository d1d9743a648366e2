#include "cli/test_hooks.h"

#ifdef UNJBIG_TEST_HOOKS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
