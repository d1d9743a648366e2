#include "cli/allocation_net.h"

#include "cli/texts.h"
#include "conversion/memory/sanitizers.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The sanitizers' runtimes own malloc: no net in their builds.
#if !UNJBIG_SANITIZED && defined(UNJBIG_HAVE_LIBC_MALLOC)
#define UNJBIG_NET 1
#else
#define UNJBIG_NET 0
#endif

namespace {

// Whether this thread's last allocation failed. The decoder aborts on the
// thread whose allocation failed, right after it: an abort with this
// clear is not the net's.
thread_local bool last_allocation_failed = false;
const char* message_text = "";
void (*run_before_exit)() = nullptr;

void on_abort(int)
{
    // Whatever the cause, no part of an image stays under its name.
    if (run_before_exit != nullptr)
        run_before_exit();
    if (!last_allocation_failed)
        return; // abort() raises again with the default action
    write_text(message_text);
    _exit(1);
}

}

#if UNJBIG_NET
// The process's allocation functions, passed straight to the C library's
// own, noting a failure. Defined in the executable, they also serve the
// shared libraries it loads, the decoder among them.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept
{
    void* p = __libc_malloc(size);
    last_allocation_failed = p == nullptr;
    return p;
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    void* p = __libc_calloc(count, size);
    last_allocation_failed = p == nullptr && count != 0 && size != 0;
    return p;
}

void* realloc(void* old, std::size_t size) noexcept
{
    void* p = __libc_realloc(old, size);
    // realloc(p, 0) frees and may return null.
    last_allocation_failed = p == nullptr && size != 0;
    return p;
}
}

void* allocate_unwatched(std::size_t size)
{
    return __libc_malloc(size);
}

void release_unwatched(void* block)
{
    __libc_free(block);
}
#else
void* allocate_unwatched(std::size_t size)
{
    return std::malloc(size);
}

void release_unwatched(void* block)
{
    std::free(block);
}
#endif

bool allocation_net_available()
{
    return UNJBIG_NET != 0;
}

void allocation_net_install(const char* message, void (*before_exit)())
{
    if (!allocation_net_available())
        return;
    message_text = message;
    run_before_exit = before_exit;
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}
