/*
 * Passes rows in blocks from the thread that produces them to a consumer callback, through a
 * circular buffer held in one allocation. ring_commit counts rows and passes on each full block:
 * to the worker's queue if a thread runs, otherwise straight to the callback. The caller alone
 * moves filling and the worker alone moves front, while queued, changed under the lock, tells both
 * sides which blocks are taken. ring_finish flushes a short last block and joins the worker;
 * ring_abandon must still follow to free the memory.
 */
#include "conversion/formats/row_ring.h"
#include "conversion/memory/sizes.h"

namespace {

std::size_t block_bytes(const row_ring& ring)
{
    return ring.row_bytes * ring.block_rows;
}

unsigned char* block_memory(const row_ring& ring, int block)
{
    return ring.memory.data + block_bytes(ring) * static_cast<std::size_t>(block);
}

void* run_worker(void* argument)
{
    auto& ring = *static_cast<row_ring*>(argument);
    pthread_mutex_lock(&ring.lock);
    for (;;) {
        while (ring.queued == 0 && !ring.closing && !ring.stop)
            pthread_cond_wait(&ring.changed, &ring.lock);
        // Closing alone does not end the loop while blocks are queued, so they are drained first;
        // stop ends it at once and leaves them unconsumed.
        if (ring.stop || ring.queued == 0)
            break;
        int block = ring.front;
        std::uint32_t rows = ring.rows_of[block];
        // The lock is released while consuming so that the caller can go on filling. The block
        // stays counted in queued until consume returns, which keeps the caller from overwriting
        // it.
        pthread_mutex_unlock(&ring.lock);
        bool ok = ring.consume(ring.owner, block_memory(ring, block), rows);
        pthread_mutex_lock(&ring.lock);
        if (!ok) {
            ring.worker_failed = true;
            pthread_cond_broadcast(&ring.changed);
            break;
        }
        ring.front = (ring.front + 1) % ring.blocks;
        --ring.queued;
        pthread_cond_broadcast(&ring.changed);
    }
    pthread_mutex_unlock(&ring.lock);
    return nullptr;
}


// Hands the block being filled to the worker and waits for a free one.
bool hand_over(row_ring& ring)
{
    pthread_mutex_lock(&ring.lock);
    ring.rows_of[ring.filling] = ring.filled;
    ++ring.queued;
    pthread_cond_broadcast(&ring.changed);
    // With 3 blocks, handing over block 2 while 0 and 1 are pending makes queued 3. The caller
    // waits until block 0 is consumed, then fills block 0 again. A failed worker frees no more
    // blocks, so its flag must end the wait too.
    while (ring.queued == ring.blocks && !ring.worker_failed)
        pthread_cond_wait(&ring.changed, &ring.lock);
    bool ok = !ring.worker_failed;
    pthread_mutex_unlock(&ring.lock);
    ring.filling = (ring.filling + 1) % ring.blocks;
    ring.filled = 0;
    return ok;
}

bool consume_here(row_ring& ring)
{
    bool ok = ring.consume(ring.owner, block_memory(ring, ring.filling), ring.filled);
    ring.filled = 0;
    return ok;
}

void end_worker(row_ring& ring, bool stop)
{
    pthread_mutex_lock(&ring.lock);
    ring.closing = true;
    ring.stop = ring.stop || stop;
    pthread_cond_broadcast(&ring.changed);
    pthread_mutex_unlock(&ring.lock);
    // Joined with the lock released, since the worker needs it to leave its loop. Clearing
    // have_worker afterwards keeps a later ring_abandon from joining twice.
    worker_join(ring.worker);
    ring.have_worker = false;
}

}

std::size_t ring_bytes(std::size_t row_bytes, std::uint32_t block_rows, bool with_worker)
{
    std::size_t blocks = size_times(size_times(row_bytes, block_rows),
                                    with_worker ? ring_blocks_with_worker : 1);
    return with_worker ? size_plus(blocks, worker_stack_charge(encoder_stack_bytes)) : blocks;
}

bool ring_worker_worthwhile()
{
    return usable_processors() > 1;
}

bool ring_begin(row_ring& ring, memory_ledger& ledger, std::size_t row_bytes,
                std::uint32_t block_rows, bool with_worker, block_consumer consume, void* owner)
{
    ring.filling = 0;
    ring.filled = 0;
    ring.failed = false;
    ring.have_worker = false;
    ring.front = 0;
    ring.queued = 0;
    ring.closing = false;
    ring.stop = false;
    ring.worker_failed = false;
    ring.row_bytes = row_bytes;
    ring.block_rows = block_rows;
    ring.blocks = with_worker ? ring_blocks_with_worker : 1;
    ring.consume = consume;
    ring.owner = owner;
    std::size_t bytes = size_times(size_times(row_bytes, block_rows), ring.blocks);
    if (row_bytes == 0 || block_rows == 0 || bytes == SIZE_MAX)
        return false;
    ring.memory = charge_buffer(ledger, bytes);
    if (ring.memory.data == nullptr)
        return false;
    if (with_worker) {
        worker_start_result started =
            worker_start(ring.worker, ledger, encoder_stack_bytes, run_worker, &ring);
        if (started == worker_start_result::no_room) {
            free_buffer(ring.memory);
            return false;
        }
        // Where no thread can be started at all, the ring works on the
        // caller's: one block of the memory is used.
        ring.have_worker = started == worker_start_result::started;
        if (!ring.have_worker)
            ring.blocks = 1;
    }
    return true;
}

bool ring_commit(row_ring& ring)
{
    if (ring.failed)
        return false;
    if (++ring.filled < ring.block_rows)
        return true;
    bool ok = ring.have_worker ? hand_over(ring) : consume_here(ring);
    ring.failed = !ok;
    return ok;
}

bool ring_finish(row_ring& ring)
{
    if (ring.failed)
        return false;
    bool ok = true;
    if (ring.have_worker) {
        if (ring.filled > 0) {
            // No wait for room is needed: hand_over returned only once a block was free.
            // end_worker's broadcast wakes the worker for this one.
            pthread_mutex_lock(&ring.lock);
            ring.rows_of[ring.filling] = ring.filled;
            ++ring.queued;
            pthread_mutex_unlock(&ring.lock);
            ring.filled = 0;
        }
        end_worker(ring, false);
        // Read without the lock, as the worker has been joined.
        ok = !ring.worker_failed;
    } else if (ring.filled > 0) {
        ok = consume_here(ring);
    }
    ring.failed = !ok;
    return ok;
}

void ring_abandon(row_ring& ring)
{
    // The worker must end before the memory is freed, because it may still be reading a block.
    if (ring.have_worker)
        end_worker(ring, true);
    free_buffer(ring.memory);
    ring.failed = true;
}
