/*
 * Wraps malloc, calloc and realloc so that a null result sets one flag, which the SIGABRT handler
 * reads to tell an abort for lack of memory from any other. Installing the handler stores the
 * message and callback it uses. The flag stays set until a failure is answered, even if later
 * allocations succeed.
 */
#include "conversion/memory/allocation_net.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNJBIG_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define UNJBIG_OWN_MALLOC 0
#endif
#endif
#ifndef UNJBIG_OWN_MALLOC
#define UNJBIG_OWN_MALLOC 1
#endif

namespace {

std::atomic<bool> failed {false};
const char* message_text = nullptr;
std::size_t message_length = 0;
void (*run_before_exit)() = nullptr;

void on_abort(int)
{
    if (!failed.load())
        return; // abort() raises again with the default action
    if (run_before_exit != nullptr)
        run_before_exit();
    // A short write continues with the rest; an error ends the loop, so the process still exits.
    for (std::size_t done = 0; done < message_length;) {
        ssize_t n = write(STDERR_FILENO, message_text + done, message_length - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // _exit skips atexit handlers and stdio flushing, which must not run inside a signal handler.
    _exit(1);
}

}

#if UNJBIG_OWN_MALLOC
// The process's allocation functions, passed straight to the C library's
// own, noting a failure. Defined in the executable, they also serve the
// shared libraries it loads, the decoder among them.
extern "C" {
// glibc's own entry points: calling malloc by its usual name here would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);

void* malloc(std::size_t size) noexcept
{
    void* p = __libc_malloc(size);
    if (p == nullptr)
        failed.store(true, std::memory_order_relaxed);
    return p;
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    void* p = __libc_calloc(count, size);
    // A request for zero bytes may return null without having failed.
    if (p == nullptr && count != 0 && size != 0)
        failed.store(true, std::memory_order_relaxed);
    return p;
}

void* realloc(void* old, std::size_t size) noexcept
{
    void* p = __libc_realloc(old, size);
    // realloc(p, 0) frees and may return null.
    if (p == nullptr && size != 0)
        failed.store(true, std::memory_order_relaxed);
    return p;
}
}
#endif

void allocation_net_install(const char* message, void (*before_exit)())
{
    // The handler reads these, so they are set before sigaction makes it reachable.
    message_text = message;
    message_length = std::strlen(message);
    run_before_exit = before_exit;
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}

bool allocation_failed()
{
    return failed.load(std::memory_order_relaxed);
}

void allocation_failure_answered()
{
    failed.store(false, std::memory_order_relaxed);
}
