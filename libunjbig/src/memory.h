// SPDX-License-Identifier: MIT
// The decoder's memory: every block through the caller's allocator, every
// byte counted against the limit the caller set. Blocks are freed with
// their size, which the decoder always knows.
#ifndef UNJBIG_LIB_MEMORY_H
#define UNJBIG_LIB_MEMORY_H

#include "unjbig.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace unjbig_lib {

struct memory {
    unjbig_allocator allocator {};
    std::uint64_t limit = 0; // 0: none
    // Bytes held. Atomic: the decoder's threads allocate too.
    std::atomic<std::uint64_t> held {0};
    // Why the last allocation failed: UNJBIG_ERR_MEMORY_LIMIT or
    // UNJBIG_ERR_NO_MEMORY.
    std::atomic<int> failure {UNJBIG_DONE};
};

// The allocator, or malloc and free for a null or incomplete one.
unjbig_allocator allocator_or_default(const unjbig_allocator* given);

// A block of size bytes, or null (memory.failure says why).
void* allocate(memory& m, std::size_t size);
void release(memory& m, void* block, std::size_t size);

// Whether size more bytes would fit within the limit now.
bool fits(const memory& m, std::uint64_t size);

// An array of count T, value-initialised; null as allocate.
template <typename T>
T* allocate_array(memory& m, std::size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    void* block = allocate(m, count * sizeof(T));
    if (block == nullptr)
        return nullptr;
    T* array = static_cast<T*>(block);
    for (std::size_t i = 0; i < count; ++i)
        new (array + i) T();
    return array;
}

template <typename T>
void release_array(memory& m, T* array, std::size_t count)
{
    if (array == nullptr)
        return;
    for (std::size_t i = 0; i < count; ++i)
        array[i].~T();
    release(m, array, count * sizeof(T));
}

}

#endif
