// SPDX-License-Identifier: MIT
// Where a decoder reads its bytes, and reading from it one byte at a time
// across refills.
#ifndef UNJBIG_LIB_FEED_H
#define UNJBIG_LIB_FEED_H

#include <cstdint>

namespace unjbig_lib {

// The unread window [next, end). When the window is empty the reader
// calls refill, which moves the window to the next bytes of the input and
// returns false at the input's end (or when the input failed; the owner of
// the feed records that).
struct byte_feed {
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
    bool (*refill)(byte_feed& feed) = nullptr;
    void* owner = nullptr; // the refill's context
};

// Whether a byte is at feed.next, refilling the window while it is empty.
inline bool feed_has_byte(byte_feed& feed)
{
    while (feed.next == feed.end) {
        if (feed.refill == nullptr || !feed.refill(feed))
            return false;
    }
    return true;
}

// Reads count (at most 4) bytes as a number, most significant first.
inline bool feed_read_number(byte_feed& feed, int count, std::uint32_t& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (!feed_has_byte(feed))
            return false;
        value = value << 8 | *feed.next++;
    }
    return true;
}

// Passes over count bytes.
inline bool feed_skip(byte_feed& feed, std::uint64_t count)
{
    while (count > 0) {
        if (!feed_has_byte(feed))
            return false;
        auto available = static_cast<std::uint64_t>(feed.end - feed.next);
        std::uint64_t step = available < count ? available : count;
        feed.next += step;
        count -= step;
    }
    return true;
}

}

#endif
