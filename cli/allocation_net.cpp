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
struct sigaction before_net {};

void on_abort(int signal_number, siginfo_t* info, void* context)
{
    // abort() raises the signal on its own thread; anything sent from
    // another process, or after an allocation that did not fail, is not
    // the net's.
    const bool raised_here = info != nullptr && info->si_pid == getpid() &&
                             (info->si_code == SI_TKILL || info->si_code == SI_USER);
    if (raised_here && last_allocation_failed) {
        if (run_before_exit != nullptr)
            run_before_exit();
        write_text(message_text);
        _exit(1);
    }
    if ((before_net.sa_flags & SA_SIGINFO) != 0) {
        before_net.sa_sigaction(signal_number, info, context);
        return;
    }
    if (before_net.sa_handler == SIG_IGN) {
        // Ignored, as the caller asked; abort() ends the process all the
        // same once this returns.
        if (raised_here && run_before_exit != nullptr)
            run_before_exit();
        return;
    }
    if (before_net.sa_handler != SIG_DFL) {
        before_net.sa_handler(signal_number);
        return;
    }
    // No handler of the program's: the output taken back, then the
    // signal's own end (a core, where the system keeps one).
    if (run_before_exit != nullptr)
        run_before_exit();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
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
    // Whatever the action before held off while it ran, this one holds
    // off too.
    sigaction(SIGABRT, nullptr, &before_net);
    struct sigaction action {};
    action.sa_sigaction = on_abort;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_mask = before_net.sa_mask;
    sigaction(SIGABRT, &action, nullptr);
}
