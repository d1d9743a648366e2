#include "conversion/memory/ledger.h"

#include "conversion/memory/sizes.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

bool sharing(const ledger_account& account)
{
    return account.others != nullptr;
}

// Holds a shared account's lock for as long as it lives.
struct account_hold {
    const ledger_account& account;
    explicit account_hold(const ledger_account& a) : account(a)
    {
        if (sharing(account))
            account.lock(account.context);
    }
    ~account_hold()
    {
        if (sharing(account))
            account.unlock(account.context);
    }
    account_hold(const account_hold&) = delete;
    account_hold& operator=(const account_hold&) = delete;
};

// ledger_fits with the ledger and the shared account held.
bool fits(memory_ledger& ledger, std::size_t extra)
{
    std::size_t total;
    if (__builtin_add_overflow(ledger.charged, extra, &total))
        return false;
    // What every ledger sharing the account would hold, this one's among
    // them.
    std::size_t shared_total = total;
    if (sharing(ledger.account) &&
        __builtin_add_overflow(ledger.account.others(ledger.account.context), total,
                               &shared_total))
        return false;
    if (ledger.room.measure != nullptr) {
        if (ledger.tight < 0)
            ledger.tight = ledger.room.tight != nullptr && ledger.room.tight(ledger.room.context);
        // A small run fits unmeasured, and so also once the room was
        // measured for a larger request: a verdict must not depend on
        // which path asked first, or the full decoder's run, started after
        // a path gave back, could be refused what it is granted alone.
        // Processes sharing an account are small together, or not at all.
        if (ledger.tight == 0 && shared_total <= small_run_bytes)
            return true;
        if (!ledger.measured) {
            ledger.capacity = ledger.room.measure(ledger.room.context, ledger.charged);
            ledger.measured = true;
        }
    }
    // This ledger's room by its own charges; the machine's by every
    // process's.
    return total <= ledger.capacity.process &&
           (!sharing(ledger.account) || shared_total <= ledger.capacity.machine);
}

}

bool ledger_fits(memory_ledger& ledger, std::size_t extra)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.account);
    return fits(ledger, extra);
}

bool ledger_charge(memory_ledger& ledger, std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.account);
    if (!fits(ledger, bytes))
        return false;
    ledger.charged += bytes;
    if (ledger.charged > ledger.peak)
        ledger.peak = ledger.charged;
    if (sharing(ledger.account))
        ledger.account.publish(ledger.account.context, ledger.charged);
    return true;
}

void ledger_release(memory_ledger& ledger, std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(ledger.lock);
    account_hold shared(ledger.account);
    ledger.charged = bytes < ledger.charged ? ledger.charged - bytes : 0;
    if (sharing(ledger.account))
        ledger.account.publish(ledger.account.context, ledger.charged);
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
