// The library's own threads: the planes decoded side by side, an image
// encoder compressing beside the decoder. Each runs on a stack taken
// from the ledger, with a guard page below it, and with every signal
// blocked but the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS), so that the caller's handlers run on the caller's threads, and
// on the thread that crashed for a crash.
#ifndef UNJBIG_WORKERS_H
#define UNJBIG_WORKERS_H

#include "conversion/memory/ledger.h"
#include "conversion/memory/sanitizers.h"

#include <pthread.h>

#include <cstddef>

// Stacks, by what the thread runs. A decoder keeps its state in its
// record and calls no deeper than a few frames; the compression libraries
// call a few frames deep and keep their buffers on the heap. Measured
// (tests/stack_test.cpp): at most 6 KiB for a decoder, 8 KiB for an
// encoder, the thread's own record at the top included; the sizes leave
// room for what a measure can miss. The sanitizers' frames are larger.
constexpr std::size_t decoder_stack_bytes = sanitized_build ? 1u << 20 : 64u << 10;
constexpr std::size_t encoder_stack_bytes = sanitized_build ? 1u << 20 : 64u << 10;

// The processors this process may run on: at least 1.
int usable_processors();

struct worker_thread {
    pthread_t thread {};
    memory_ledger* ledger = nullptr;
    void* stack = nullptr;  // the mapping, guard page included
    std::size_t mapped = 0; // charged to the ledger
    bool running = false;
};

// What a worker's stack takes from the ledger.
std::size_t worker_stack_charge(std::size_t stack_bytes);

// Starts run(argument) on a thread of its own. Anything but started
// leaves nothing held. A caller that would go on without the thread must
// not when the ledger refused its stack: what a run does must not depend
// on the room it finds, only whether it fits (a run that converts under
// one memory limit converts under every larger one).
enum class worker_start_result { started, no_room, no_thread };
worker_start_result worker_start(worker_thread& worker, memory_ledger& ledger,
                                 std::size_t stack_bytes, void* (*run)(void*), void* argument);

// Waits for the thread to end and gives its stack back. Safe on a worker
// that never started.
void worker_join(worker_thread& worker);

#endif
