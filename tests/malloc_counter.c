/* Preloaded (LD_PRELOAD) in front of the C library: counts the bytes that
 * blocks allocated from inside one shared object (JBIG-KIT's) hold, now and
 * at most, so that a probe can set what the decoder allocates beside what
 * the model says.
 *
 * A block counts when malloc or realloc was called from the watched
 * object's code; it stops counting when it is freed or reallocated, from
 * wherever (the library may leave a free to a tail call). A realloc counts
 * the new block before it drops the old one: the allocator may need both at
 * once, and the ledger must charge that.
 *
 * The probe finds the functions below with dlsym. With
 * MALLOC_COUNTER_TRACE set, every counted call is written to standard
 * error. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

/* The watched object's loaded segments. */
#define max_ranges 8
static uintptr_t range_low[max_ranges], range_high[max_ranges];
static int range_count;

static size_t current_bytes, peak_bytes, counted_calls;
static int tracing;

/* The counted blocks and their sizes: open addressing, linear probing,
 * deletion by shifting back. The decoder holds a few blocks per plane. */
#define table_size (1u << 18)
static void* table_block[table_size];
static size_t table_bytes[table_size];
static size_t table_used;

static size_t slot_of(const void* block)
{
    uintptr_t key = (uintptr_t)block;
    key ^= key >> 17;
    key *= 0x9e3779b97f4a7c15ull;
    return (size_t)(key >> 40) & (table_size - 1);
}

static void remember(void* block, size_t bytes)
{
    if (table_used + 1 >= table_size) {
        static const char full[] = "malloc_counter: block table full\n";
        (void)!write(2, full, sizeof full - 1);
        abort();
    }
    size_t slot = slot_of(block);
    while (table_block[slot] != NULL)
        slot = (slot + 1) & (table_size - 1);
    table_block[slot] = block;
    table_bytes[slot] = bytes;
    ++table_used;
}

/* The bytes of a counted block, which is forgotten; -1 when not counted. */
static long long forget(void* block)
{
    if (block == NULL)
        return -1;
    size_t slot = slot_of(block);
    while (table_block[slot] != block) {
        if (table_block[slot] == NULL)
            return -1;
        slot = (slot + 1) & (table_size - 1);
    }
    long long bytes = (long long)table_bytes[slot];
    table_block[slot] = NULL;
    --table_used;
    /* Move later entries of the run back into the gap they may need. */
    size_t gap = slot;
    for (size_t next = (slot + 1) & (table_size - 1); table_block[next] != NULL;
         next = (next + 1) & (table_size - 1)) {
        size_t home = slot_of(table_block[next]);
        size_t from_home = (next - home) & (table_size - 1);
        size_t from_gap = (next - gap) & (table_size - 1);
        if (from_home >= from_gap) {
            table_block[gap] = table_block[next];
            table_bytes[gap] = table_bytes[next];
            table_block[next] = NULL;
            gap = next;
        }
    }
    return bytes;
}

static int watched(const void* caller)
{
    uintptr_t address = (uintptr_t)caller;
    for (int i = 0; i < range_count; ++i)
        if (address >= range_low[i] && address < range_high[i])
            return 1;
    return 0;
}

static void trace(const char* call, size_t bytes, const void* block)
{
    if (!tracing)
        return;
    char line[160];
    int length = snprintf(line, sizeof line, "malloc_counter: %s %zu -> %p, current %zu, peak %zu\n",
                          call, bytes, block, current_bytes, peak_bytes);
    if (length > 0)
        (void)!write(2, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

static void add(void* block, size_t bytes)
{
    remember(block, bytes);
    current_bytes += bytes;
    if (current_bytes > peak_bytes)
        peak_bytes = current_bytes;
    ++counted_calls;
}

void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    if (block != NULL && watched(__builtin_return_address(0))) {
        add(block, size);
        trace("malloc", size, block);
    }
    return block;
}

void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    if (block != NULL && watched(__builtin_return_address(0))) {
        add(block, count * size);
        trace("calloc", count * size, block);
    }
    return block;
}

void* realloc(void* old, size_t size)
{
    int counted = watched(__builtin_return_address(0));
    void* block = __libc_realloc(old, size);
    if (block == NULL && size != 0) {
        if (counted)
            trace("realloc failed", size, old);
        return NULL;
    }
    long long old_bytes = forget(old);
    if (old_bytes >= 0 || counted) {
        /* Both blocks at once at the peak, then the old one gone. */
        current_bytes += size;
        if (current_bytes > peak_bytes)
            peak_bytes = current_bytes;
        if (old_bytes >= 0)
            current_bytes -= (size_t)old_bytes;
        if (block != NULL)
            remember(block, size);
        else
            current_bytes -= size;
        ++counted_calls;
        trace("realloc", size, block);
    }
    return block;
}

void free(void* block)
{
    long long bytes = forget(block);
    if (bytes >= 0) {
        current_bytes -= (size_t)bytes;
        ++counted_calls;
        trace("free", (size_t)bytes, block);
    }
    __libc_free(block);
}

struct search {
    uintptr_t inside;
    int found;
};

static int find_object(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    struct search* wanted = data;
    int holds = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        uintptr_t low = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD && wanted->inside >= low &&
            wanted->inside < low + segment->p_memsz)
            holds = 1;
    }
    if (!holds)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && range_count < max_ranges; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        range_low[range_count] = info->dlpi_addr + segment->p_vaddr;
        range_high[range_count] = range_low[range_count] + segment->p_memsz;
        ++range_count;
    }
    wanted->found = 1;
    return 1;
}

/* Watches the object whose code holds inside (a function of it); 0 when
 * no loaded object holds it. */
int malloc_counter_watch(const void* inside)
{
    struct search wanted = {(uintptr_t)inside, 0};
    range_count = 0;
    dl_iterate_phdr(find_object, &wanted);
    tracing = getenv("MALLOC_COUNTER_TRACE") != NULL;
    return wanted.found;
}

size_t malloc_counter_current(void)
{
    return current_bytes;
}

size_t malloc_counter_peak(void)
{
    return peak_bytes;
}

/* Counted calls so far: a step that allocated or freed anything shows. */
size_t malloc_counter_calls(void)
{
    return counted_calls;
}

/* The peak from here on starts at what is held now. */
void malloc_counter_reset_peak(void)
{
    peak_bytes = current_bytes;
}
