#include "cli/signals.h"

#include "raster/raster.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// What the handlers read of the output while an image is being written:
// the descriptor of the file bytes have reached and that may be emptied
// (-1 while there is none), and how many writes to it are under way, on
// any thread, so that a handler can let them end first.
std::atomic<int> watched_descriptor {-1};
std::atomic<int> writes_under_way {0};
void (*also_on_ending)(int) = nullptr;

// The thread that converts takes signals anywhere, between counting a
// write and noting it too: its writes count in a unit of their own, which
// a handler there leaves out whatever the moment. The library's threads
// take only their faults, never in that bookkeeping: a handler there
// leaves out the write it interrupted, which never ends before it does.
constexpr int owner_write = 1 << 16;
thread_local bool owns_output = false;
thread_local bool writing_here = false;

void output_armed(void*, int descriptor)
{
    watched_descriptor.store(descriptor);
}

void write_starts(void*)
{
    writes_under_way.fetch_add(owns_output ? owner_write : 1);
    writing_here = true;
}

void write_ends(void*)
{
    writing_here = false;
    writes_under_way.fetch_sub(owns_output ? owner_write : 1);
}

// The writes under way on threads other than the handler's
// (async-signal-safe).
int writes_elsewhere()
{
    const int count = writes_under_way.load();
    return owns_output ? count % owner_write : count - (writing_here ? 1 : 0);
}

// A crash of stack overflow needs a stack to run its handler on.
alignas(16) unsigned char alternate_stack[16 * 1024];

// Catchable signals whose default action ends the process; SIGABRT is
// the allocation net's when it is spread (cli/allocation_net.h), which
// takes the output back too.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,
    SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGIO, SIGPWR,  SIGSYS,
    SIGVTALRM, SIGPROF, SIGXCPU,
};

void take_back(int signal_number);

void on_ending_signal(int signal_number)
{
    take_back(signal_number);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Installs action for signal_number unless the caller ignores it.
void watch(int signal_number, const struct sigaction& action)
{
    struct sigaction old {};
    if (sigaction(signal_number, &action, &old) == 0 && old.sa_handler == SIG_IGN)
        sigaction(signal_number, &old, nullptr);
}

}

void signals_install()
{
    signal(SIGXFSZ, SIG_IGN);
    stack_t stack {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_flags = SA_ONSTACK;
    // While one runs, no other ending signal interrupts it.
    sigemptyset(&action.sa_mask);
    for (int other : ending_signals)
        sigaddset(&action.sa_mask, other);
    for (int signal_number : ending_signals)
        watch(signal_number, action);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        watch(signal_number, action);
}

void signals_watch_output(conversion_callbacks& callbacks)
{
    owns_output = true;
    callbacks.output_armed = output_armed;
    callbacks.write_starts = write_starts;
    callbacks.write_ends = write_ends;
}

void signals_also(void (*also)(int signal_number))
{
    also_on_ending = also;
}

void signals_take_back_output()
{
    take_back(0);
}

namespace {

void take_back_file()
{
    const int fd = watched_descriptor.load();
    if (fd < 0)
        return;
    // The descriptor is pointed at nothing first, so that no write that
    // starts from now on lands in the file; the writes already under way
    // are let end, however long they take (one that ended after the
    // truncation would leave its bytes at their offset); then the file is
    // emptied through a duplicate.
    int spare = dup(fd);
    int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (spare >= 0 && nowhere >= 0)
        dup2(nowhere, fd);
    const timespec pause {0, 1000000};
    while (writes_elsewhere() > 0)
        nanosleep(&pause, nullptr);
    (void)ftruncate(spare >= 0 ? spare : fd, 0);
    for (int each : {spare, nowhere})
        if (each >= 0)
            close(each);
}

void take_back(int signal_number)
{
    raster_progress_clear_on_signal();
    take_back_file();
    if (also_on_ending != nullptr)
        also_on_ending(signal_number);
}

}
