// The library's own threads: the planes decoded side by side, an image
// encoder compressing beside the decoder. Each runs on a stack taken
// from the ledger, with a guard page below it, and with every signal
// blocked, so that the caller's handlers run on the caller's threads.
#ifndef UNJBIG_WORKERS_H
#define UNJBIG_WORKERS_H

#include "conversion/memory/ledger.h"
#include "conversion/memory/sanitizers.h"

#include <pthread.h>

#include <cstddef>

// Stacks, by what the thread runs. A decoder keeps its state in its
// record and calls no deeper than a few frames; the compression libraries
// call a few frames deep and keep their buffers on the heap. The
// sanitizers' frames are larger.
constexpr std::size_t decoder_stack_bytes = sanitized_build ? 1u << 20 : 64u << 10;
constexpr std::size_t encoder_stack_bytes = sanitized_build ? 1u << 20 : 256u << 10;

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

// Starts run(argument) on a thread of its own; false, with nothing held,
// when its stack does not fit in the ledger or the thread cannot start.
bool worker_start(worker_thread& worker, memory_ledger& ledger, std::size_t stack_bytes,
                  void* (*run)(void*), void* argument);

// Waits for the thread to end and gives its stack back. Safe on a worker
// that never started.
void worker_join(worker_thread& worker);

#endif
