#include "conversion/memory/ledger.h"

#include "conversion/memory/room.h"
#include "conversion/memory/sizes.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// What the run maps beside the buffers it charges: heap growth in the
// allocator's steps, page rounding of the large buffers, the stdio
// buffers, the stack. Measured: a plain decode loop runs the sample image
// at an address limit of 2545 KiB; with this slack the tool converts it
// below 3.3 MiB and refuses cleanly under less.
constexpr std::size_t fixed_slack = 512u << 10;

std::size_t minus(std::size_t a, std::size_t b)
{
    return a > b ? a - b : 0;
}


// A limit on what the process uses (mapped or data bytes) is measured
// against what it uses now, which holds everything charged so far: those
// bytes count toward the capacity again.
std::size_t capacity_by_use(std::size_t left, std::size_t charged)
{
    return left == SIZE_MAX ? SIZE_MAX : minus(size_plus(left, charged), fixed_slack);
}

// The machine's room, which processes sharing an account share, and the
// room left by what this process uses.
struct capacities {
    std::size_t machine = SIZE_MAX;
    std::size_t process = SIZE_MAX;
};

capacities measure_capacities(memory_ledger& ledger)
{
    memory_room room = measure_memory_room(ledger.proc_root);
    capacities c;
    if (room.machine != SIZE_MAX)
        c.machine = minus(room.machine, fixed_slack);
    for (std::size_t left : {room.address_space, room.data, room.commit}) {
        std::size_t by_use = capacity_by_use(left, ledger.charged);
        c.process = by_use < c.process ? by_use : c.process;
    }
    return c;
}

void measure(memory_ledger& ledger)
{
    capacities c = measure_capacities(ledger);
    ledger.capacity = c.machine < c.process ? c.machine : c.process;
    ledger.machine_capacity = c.machine;
    ledger.measured = true;
}

// Holds a shared account's lock for as long as it lives; a lock whose
// holder died is taken over as it is (each share is whole).
struct account_hold {
    shared_account* account;
    explicit account_hold(shared_account* a) : account(a)
    {
        if (account != nullptr && pthread_mutex_lock(&account->lock) == EOWNERDEAD)
            pthread_mutex_consistent(&account->lock);
    }
    ~account_hold()
    {
        if (account != nullptr)
            pthread_mutex_unlock(&account->lock);
    }
    account_hold(const account_hold&) = delete;
    account_hold& operator=(const account_hold&) = delete;
};

std::size_t total_of(const shared_account& account)
{
    std::size_t total = 0;
    for (std::size_t share : account.share)
        total = size_plus(total, share);
    return total;
}

bool limit_set(int resource)
{
    rlimit limit {};
    return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// ledger_fits with the ledger and the shared account held.
bool fits(memory_ledger& ledger, std::size_t extra)
{
    std::size_t total;
    if (__builtin_add_overflow(ledger.charged, extra, &total))
        return false;
    // What every process sharing the account would hold, this one's share
    // (its charges) among them.
    std::size_t shared_total = total;
    if (ledger.shared != nullptr &&
        __builtin_add_overflow(total_of(*ledger.shared), extra, &shared_total))
        return false;
    if (ledger.limits_set < 0)
        ledger.limits_set =
            limit_set(RLIMIT_AS) || limit_set(RLIMIT_DATA) || *ledger.proc_root != '\0';
    // A small run fits unmeasured, and so also once the room was measured
    // for a larger request: a verdict must not depend on which path asked
    // first, or the full decoder's run, started after a path gave back,
    // could be refused what it is granted alone. Processes sharing an
    // account are small together, or not at all.
    if (ledger.limits_set == 0 && shared_total <= small_run_bytes)
        return true;
    if (!ledger.measured)
        measure(ledger);
    if (ledger.fits_everything)
        return true;
    // This process's limits by its own charges; the machine's by every
    // process's.
    return total <= ledger.capacity &&
           (ledger.shared == nullptr || shared_total <= ledger.machine_capacity);
}

}

bool ledger_fits(memory_ledger& ledger, std::size_t extra)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.shared);
    return fits(ledger, extra);
}

bool ledger_charge(memory_ledger& ledger, std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.shared);
    if (!fits(ledger, bytes))
        return false;
    ledger.charged += bytes;
    if (ledger.charged > ledger.peak)
        ledger.peak = ledger.charged;
    if (ledger.shared != nullptr)
        ledger.shared->share[ledger.share] = ledger.charged;
    return true;
}

void ledger_release(memory_ledger& ledger, std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.shared);
    ledger.charged = bytes < ledger.charged ? ledger.charged - bytes : 0;
    if (ledger.shared != nullptr)
        ledger.shared->share[ledger.share] = ledger.charged;
}

bool shared_account_init(shared_account& account)
{
    for (std::size_t& share : account.share)
        share = 0;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                pthread_mutex_init(&account.lock, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made;
}

std::size_t shared_account_total(shared_account& account)
{
    account_hold hold(&account);
    return total_of(account);
}

void shared_account_clear(shared_account& account, int share)
{
    account_hold hold(&account);
    account.share[share] = 0;
}

charged_buffer::charged_buffer(charged_buffer&& other) noexcept
    : ledger(std::exchange(other.ledger, nullptr)),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0))
{
}

charged_buffer& charged_buffer::operator=(charged_buffer&& other) noexcept
{
    if (this != &other) {
        free_buffer(*this);
        ledger = std::exchange(other.ledger, nullptr);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

charged_buffer::~charged_buffer()
{
    free_buffer(*this);
}

namespace {

// Charges and allocates size bytes; null, with nothing charged, when the
// ledger refuses them or the allocation fails.
void* take(memory_ledger& ledger, std::size_t size)
{
    if (!ledger_charge(ledger, size))
        return nullptr;
    void* block = ledger.allocate != nullptr ? ledger.allocate(size) : std::malloc(size);
    if (block == nullptr)
        ledger_release(ledger, size);
    return block;
}

void give(memory_ledger& ledger, void* block, std::size_t size)
{
    if (ledger.release != nullptr)
        ledger.release(block);
    else
        std::free(block);
    ledger_release(ledger, size);
}

// In front of each block: its size, padded to malloc's alignment.
constexpr std::size_t block_header = alignof(std::max_align_t);

}

charged_buffer charge_buffer(memory_ledger& ledger, std::size_t size)
{
    charged_buffer buffer;
    if (size == 0)
        size = 1;
    buffer.data = static_cast<unsigned char*>(take(ledger, size));
    if (buffer.data != nullptr) {
        buffer.ledger = &ledger;
        buffer.size = size;
    }
    return buffer;
}

charged_buffer charge_zeroed_buffer(memory_ledger& ledger, std::size_t size)
{
    charged_buffer buffer = charge_buffer(ledger, size);
    if (buffer.data != nullptr)
        std::memset(buffer.data, 0, buffer.size);
    return buffer;
}

void free_buffer(charged_buffer& buffer)
{
    if (buffer.data == nullptr)
        return;
    give(*buffer.ledger, buffer.data, buffer.size);
    buffer.data = nullptr;
    buffer.size = 0;
    buffer.ledger = nullptr;
}

void* ledger_block(memory_ledger& ledger, std::size_t size)
{
    const std::size_t total = size_plus(size, block_header);
    auto* start = static_cast<unsigned char*>(take(ledger, total));
    if (start == nullptr)
        return nullptr;
    std::memcpy(start, &total, sizeof total);
    return start + block_header;
}

void ledger_free_block(memory_ledger& ledger, void* block)
{
    if (block == nullptr)
        return;
    unsigned char* start = static_cast<unsigned char*>(block) - block_header;
    std::size_t total;
    std::memcpy(&total, start, sizeof total);
    give(ledger, start, total);
}

bool make_room(growing_bytes& bytes, memory_ledger& ledger, std::size_t count,
               std::size_t reserve)
{
    std::size_t capacity = bytes.room.data != nullptr ? bytes.room.size : 0;
    if (capacity - bytes.size >= count)
        return true;
    std::size_t wanted = size_plus(bytes.size, count);
    if (wanted < size_plus(capacity, capacity))
        wanted = size_plus(capacity, capacity);
    if (!ledger_fits(ledger, size_plus(wanted, reserve)))
        return false;
    charged_buffer grown = charge_buffer(ledger, wanted);
    if (grown.data == nullptr)
        return false;
    if (bytes.size > 0)
        std::memcpy(grown.data, bytes.room.data, bytes.size);
    bytes.room = std::move(grown);
    return true;
}

bool append_bytes(growing_bytes& bytes, memory_ledger& ledger, const void* data,
                  std::size_t count, std::size_t reserve)
{
    if (!make_room(bytes, ledger, count, reserve))
        return false;
    if (count > 0)
        std::memcpy(bytes.room.data + bytes.size, data, count);
    bytes.size += count;
    return true;
}
