/*
 * Runs threads on stacks it maps itself and counts against a memory_ledger. Starting one charges
 * the ledger, maps the stack and creates the thread, in that order; a step that fails gives back
 * what the earlier ones took. Joining waits for the thread, shows its stack to the ledger's
 * worker_ended hook, then unmaps it and releases the same amount. The ledger must outlive the
 * join, as the worker keeps a pointer to it.
 */
#include "conversion/workers/workers.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::size_t page_bytes()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}

// Counts the processors the calling thread may run on, which can be fewer than are online. The
// fallback serves where the kernel's mask does not fit cpu_set_t.
int usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min(online, 1024L)) : 1;
}

// Whole pages plus one for the guard: with 4096-byte pages, 1000000 bytes round up to 245 pages,
// 1003520, and the charge is 1007616.
std::size_t worker_stack_charge(std::size_t stack_bytes)
{
    const std::size_t page = page_bytes();
    const std::size_t stack = std::max(stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    return (stack + page - 1) / page * page + page;
}

worker_start_result worker_start(worker_thread& worker, memory_ledger& ledger,
                                 std::size_t stack_bytes, void* (*run)(void*), void* argument)
{
    worker = worker_thread {};
    const std::size_t page = page_bytes();
    const std::size_t mapped = worker_stack_charge(stack_bytes);
    if (!ledger_charge(ledger, mapped))
        return worker_start_result::no_room;
    void* stack = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        ledger_release(ledger, mapped);
        return worker_start_result::no_room;
    }
    // A stack that overflows meets the guard page, not other memory.
    (void)mprotect(stack, page, PROT_NONE);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        // The thread inherits the signal mask of the one that starts it.
        // A fault is the thread's own: left deliverable, so that the
        // caller's handler takes the output back (blocked, it would end
        // the process by the default action, the output as it is).
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        // pthreads adds no guard to a stack the caller supplies, so the thread gets only what lies
        // above the lowest page.
        started = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + page,
                                        mapped - page) == 0 &&
                  pthread_create(&worker.thread, &attributes, run, argument) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        munmap(stack, mapped);
        ledger_release(ledger, mapped);
        return worker_start_result::no_thread;
    }
    worker.ledger = &ledger;
    worker.stack = stack;
    worker.mapped = mapped;
    worker.running = true;
    return worker_start_result::started;
}

void worker_join(worker_thread& worker)
{
    if (!worker.running)
        return;
    pthread_join(worker.thread, nullptr);
    memory_ledger& ledger = *worker.ledger;
    // After the join the thread no longer writes to the stack, and before munmap it can still be
    // read. The guard page is left out, since reading it would fault.
    if (ledger.worker_ended != nullptr) {
        const std::size_t page = page_bytes();
        ledger.worker_ended(ledger.worker_context,
                            static_cast<const unsigned char*>(worker.stack) + page,
                            worker.mapped - page);
    }
    munmap(worker.stack, worker.mapped);
    ledger_release(ledger, worker.mapped);
    worker = worker_thread {};
}
