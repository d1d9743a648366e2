// Row buffers for the writers.
#include "raster.h"

#include <cstdint>
#include <cstdlib>

void* raster_alloc_row(std::size_t count, std::size_t size)
{
    // One byte keeps a row of width 0 a valid pointer.
    if (count == 0)
        count = 1;
    if (size == 0)
        size = 1;
    void* row = count <= SIZE_MAX / size ? std::calloc(count, size) : nullptr;
    if (row == nullptr)
        raster_fatal("out of memory allocating a row of %zu pixels", count);
    return row;
}

void raster_free_row(void* row)
{
    std::free(row);
}

unsigned long raster_maxval_for_bits(int bits)
{
    if (bits <= 0)
        return 0;
    if (bits >= 32)
        return 0xffffffffUL;
    return (1UL << bits) - 1;
}
