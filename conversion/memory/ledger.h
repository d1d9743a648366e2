// The memory ledger: one account of every buffer the run holds. A buffer
// is charged before it is allocated and released after it is freed, and a
// new one "fits" when it fits beside everything charged, within the room
// its caller sets or measures. Buffers others allocate (the decoder's
// planes) are charged by what the library model says they take.
#ifndef UNJBIG_LEDGER_H
#define UNJBIG_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <mutex>

// An account the ledger shares with others, the caller's (the program's
// batch: its worker processes, each converting its own image): the
// machine's room is judged by what they all hold. The ledger holds the
// account's lock while it judges a fit and charges, so that two ledgers
// never both take the last of the room. All four functions, or none (the
// ledger alone).
struct ledger_account {
    void* context = nullptr;
    void (*lock)(void* context) = nullptr;
    void (*unlock)(void* context) = nullptr;
    // Under the lock: what the other ledgers hold.
    std::size_t (*others)(void* context) = nullptr;
    // Under the lock: what this ledger holds, after each charge and
    // release.
    void (*publish)(void* context, std::size_t charged) = nullptr;
};

// What may be held at once (SIZE_MAX: no limit): by the ledger, within
// every limit (process), and by every ledger sharing an account, within
// the machine's memory, which they share (machine).
struct ledger_capacity {
    std::size_t process = SIZE_MAX;
    std::size_t machine = SIZE_MAX;
};

// How a ledger learns its room when its caller measures it (the program
// reads the machine's memory, control groups and resource limits; the
// library itself reads none of them). Measuring costs more than
// converting a small page, so the ledger asks only when it must: see
// small_run_bytes. The functions run under the ledger's lock.
struct ledger_room {
    void* context = nullptr;
    // Whether a limit is set that even a small run must be judged by (a
    // resource limit of the process): asked once, at the first judgement.
    // Null: none.
    bool (*tight)(void* context) = nullptr;
    // The room as it is now; charged is what the ledger holds, which a
    // limit on what the process uses counts as used. Asked once, when
    // first needed. Null: the room is the capacity the caller set.
    ledger_capacity (*measure)(void* context, std::size_t charged) = nullptr;
};

// Charges come from the run's thread and from its workers (an image
// encoder's, the planes' decoders): one at a time.
struct memory_ledger {
    std::mutex lock;
    std::size_t charged = 0;
    std::size_t peak = 0; // the most charged at once
    // The room: what the caller sets (default: no limit), or, with
    // room.measure, what it measured when first needed beyond what any
    // machine the tool starts on holds, or at once when room.tight.
    ledger_capacity capacity;
    ledger_room room;
    bool measured = false;
    int tight = -1; // room.tight's answer: -1 not yet asked

    // How charged buffers are allocated and freed: the C library's malloc
    // and free when null. A caller whose allocation net counts failed
    // allocations gives functions the net does not count: a buffer of
    // ours that cannot be had is refused, never a reason to abort.
    void* (*allocate)(std::size_t size) = nullptr;
    void (*release)(void* block) = nullptr;
    // Told of each of the library's threads once it has ended, with the
    // stack it ran on, before that is given back: the stack came zeroed,
    // so the program's tests see how deep the thread went. Here because
    // every thread's stack is charged to the ledger. Null: not told.
    void (*worker_ended)(void* context, const unsigned char* stack, std::size_t bytes) = nullptr;
    void* worker_context = nullptr;
    ledger_account account;
};

// What a run may hold without measuring the room, when its room is
// measured and not tight: measuring costs more than converting a small
// page, and a machine that starts the tool at all holds this much. Such a
// run fits whether or not the room has been measured.
constexpr std::size_t small_run_bytes = 8u << 20;

// Whether extra more bytes fit beside what is charged. False as well when
// a sum overflows (extra may be SIZE_MAX for "more than can exist").
bool ledger_fits(memory_ledger& ledger, std::size_t extra);

// Charges bytes when they fit; false, charging nothing, when not.
bool ledger_charge(memory_ledger& ledger, std::size_t bytes);

void ledger_release(memory_ledger& ledger, std::size_t bytes);

// A buffer of bytes charged to a ledger for as long as it lives: empty
// (data null) when the ledger refused it or the allocation failed.
struct charged_buffer {
    memory_ledger* ledger = nullptr;
    unsigned char* data = nullptr;
    std::size_t size = 0;

    charged_buffer() = default;
    charged_buffer(charged_buffer&& other) noexcept;
    charged_buffer& operator=(charged_buffer&& other) noexcept;
    charged_buffer(const charged_buffer&) = delete;
    charged_buffer& operator=(const charged_buffer&) = delete;
    ~charged_buffer();
};

// Allocates size bytes (at least one), uninitialised.
charged_buffer charge_buffer(memory_ledger& ledger, std::size_t size);
// The same, every byte 0.
charged_buffer charge_zeroed_buffer(memory_ledger& ledger, std::size_t size);
void free_buffer(charged_buffer& buffer);

// Blocks for libraries that give their memory back by its address alone
// (libpng's and zlib's allocator hooks): each charged with its size kept
// in front of it, aligned as malloc aligns. Null when refused.
void* ledger_block(memory_ledger& ledger, std::size_t size);
void ledger_free_block(memory_ledger& ledger, void* block);

// count elements of T in a charged buffer; null when refused.
template <typename T>
T* charged_array(charged_buffer& buffer, memory_ledger& ledger, std::size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    buffer = charge_buffer(ledger, count * sizeof(T));
    return reinterpret_cast<T*>(buffer.data);
}

// Bytes that grow at their end, charged as they grow: input kept for
// replay, output held until the image is known good. Growing doubles the
// room, and the old room stays charged until the new one exists.
struct growing_bytes {
    charged_buffer room;
    std::size_t size = 0;
};

// Makes room for count more bytes, when that fits beside what is charged
// and beside reserve bytes more (a later need the room must not eat into).
bool make_room(growing_bytes& bytes, memory_ledger& ledger, std::size_t count,
               std::size_t reserve = 0);
// Appends count bytes; false when no room could be made.
bool append_bytes(growing_bytes& bytes, memory_ledger& ledger, const void* data,
                  std::size_t count, std::size_t reserve = 0);

#endif
