// Rows on their way from the decoding thread to an encoder. They are
// gathered in blocks; a full block goes to a worker thread, which
// compresses it on another core while the caller decodes the next rows,
// or, without a worker, straight to the encoder on the caller's thread.
//
// The caller fills a slot (ring_slot), commits it (ring_commit) and at
// the end calls ring_finish; after any false, ring_abandon. The consumer
// sees the blocks in order, each once, on one thread at a time.
#ifndef UNJBIG_ROW_RING_H
#define UNJBIG_ROW_RING_H

#include "conversion/memory/ledger.h"
#include "conversion/workers/workers.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Takes count rows (count * row_bytes bytes, the last block of an image
// may be short); false when it failed, which ends the ring's work. It may
// change the rows.
using block_consumer = bool (*)(void* owner, unsigned char* rows, std::uint32_t count);

constexpr int ring_blocks_with_worker = 3;

struct row_ring {
    std::size_t row_bytes = 0;
    std::uint32_t block_rows = 0;
    int blocks = 0; // 1 without a worker
    charged_buffer memory;
    block_consumer consume = nullptr;
    void* owner = nullptr;

    // The caller's side.
    int filling = 0;           // the block the next row goes into
    std::uint32_t filled = 0;  // its rows so far
    bool failed = false;       // seen by the caller: nothing more is taken

    // Shared with the worker, under lock.
    bool have_worker = false;
    worker_thread worker {};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::uint32_t rows_of[ring_blocks_with_worker] = {};
    int front = 0;   // the oldest block handed over
    int queued = 0;  // blocks handed over and not yet consumed
    bool closing = false;       // no more blocks will come
    bool stop = false;          // abandoned: consume nothing more
    bool worker_failed = false;
};

// Bytes ring_begin charges for rows of row_bytes in blocks of block_rows,
// the worker's stack included; SIZE_MAX when that overflows.
std::size_t ring_bytes(std::size_t row_bytes, std::uint32_t block_rows, bool with_worker);

// Whether a worker can run beside the caller: more than one processor is
// there for this process.
bool ring_worker_worthwhile();

// Sets the ring up, its memory charged to ledger. with_worker asks for a
// worker thread; where no thread can be started, the blocks are consumed
// on the caller's thread instead. False when the memory, the worker's
// stack included, could not be had.
bool ring_begin(row_ring& ring, memory_ledger& ledger, std::size_t row_bytes,
                std::uint32_t block_rows, bool with_worker, block_consumer consume, void* owner);

// Where the next row goes: row_bytes bytes.
inline unsigned char* ring_slot(row_ring& ring)
{
    std::size_t block_bytes = ring.row_bytes * ring.block_rows;
    return ring.memory.data + block_bytes * static_cast<std::size_t>(ring.filling) +
           ring.row_bytes * ring.filled;
}

// The row in the slot is complete. False once the consumer has failed
// (with a worker, that may be noticed a block or two late).
bool ring_commit(row_ring& ring);

// Every row was given: the last rows are consumed and the worker ends.
// False when any block failed.
bool ring_finish(row_ring& ring);

// Stops the worker after the block it is on and frees everything. Safe
// after ring_finish, after a failed ring_begin and on a ring never begun.
void ring_abandon(row_ring& ring);

#endif
