// SPDX-License-Identifier: MIT
#include "memory.h"

#include <cstdlib>

namespace unjbig_lib {

namespace {

void* default_allocate(void*, std::size_t size)
{
    return std::malloc(size);
}

void default_release(void*, void* block)
{
    std::free(block);
}

}

unjbig_allocator allocator_or_default(const unjbig_allocator* given)
{
    // One function without the other is not used, so a block from malloc never reaches the
    // caller's release, nor the reverse.
    if (given != nullptr && given->allocate != nullptr && given->release != nullptr)
        return *given;
    return unjbig_allocator {default_allocate, default_release, nullptr};
}

// Reserves nothing: another thread may take the room before allocate is called.
bool fits(const memory& m, std::uint64_t size)
{
    const std::uint64_t held = m.held.load(std::memory_order_relaxed);
    // Testing size first keeps the subtraction from wrapping. With limit 100 and held 70, 30 fits
    // and 31 does not.
    return m.limit == 0 || (size <= m.limit && held <= m.limit - size);
}

void* allocate(memory& m, std::size_t size)
{
    // An empty block is charged one byte, which release gives back for size 0.
    if (size == 0)
        size = 1;
    // The charge is taken before the block, so that two threads cannot
    // both pass the limit.
    std::uint64_t held = m.held.load(std::memory_order_relaxed);
    do {
        if (m.limit != 0 && (size > m.limit || held > m.limit - size)) {
            m.failure.store(UNJBIG_ERR_MEMORY_LIMIT, std::memory_order_relaxed);
            // A failed exchange reloads held, so the limit is tested again on the new count.
            return nullptr;
        }
    } while (!m.held.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    void* block = m.allocator.allocate(m.allocator.context, size);
    if (block == nullptr) {
        m.held.fetch_sub(size, std::memory_order_relaxed);
        m.failure.store(UNJBIG_ERR_NO_MEMORY, std::memory_order_relaxed);
    }
    return block;
}

void release(memory& m, void* block, std::size_t size)
{
    if (block == nullptr)
        return;
    m.allocator.release(m.allocator.context, block);
    // The size must be the one given to allocate, or held drifts from the real total.
    m.held.fetch_sub(size == 0 ? 1 : size, std::memory_order_relaxed);
}

}
