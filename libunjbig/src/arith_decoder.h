// SPDX-License-Identifier: MIT
// The adaptive binary arithmetic decoder of T.82: the registers C and A, a
// bit counter, the byte-in routine with its marker handling, and the table
// of 113 probability estimation states.
//
// Its registers move exactly as JBIG-KIT's arith_decode moves them (the
// tests compare both decision by decision), including the order of work:
// a decision leaves A below 0x8000 when it needs renormalising, and the
// next decision shifts first. So the decoder has read the bytes the
// library's has at every point, which is what the library's end-of-stripe
// check looks at, or whole plain bytes more, which it gives back
// (arith_unread).
//
// A decision comes in two forms with the same result: one that branches on
// the outcome and one that selects without branching (arith_decide_flat).
#ifndef UNJBIG_LIB_ARITH_DECODER_H
#define UNJBIG_LIB_ARITH_DECODER_H

#include "feed.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace unjbig_lib {

// One state of the probability estimation: the LPS probability Qe and the
// states that follow an MPS and an LPS that renormalise; at the states
// whose switch is set an LPS swaps the sense of the MPS.
struct probability_state {
    std::uint16_t qe;
    std::uint8_t next_lps;
    std::uint8_t next_mps;
    bool switch_mps;
};
constexpr int probability_state_count = 113;
extern const probability_state probability_states[probability_state_count];

// A context's state is a state byte (the state index in the low seven
// bits, the MPS value in the top bit), kept in a context word with the
// state's Qe, so that one load gives what a decision needs: Qe in bits
// 0-15, the state byte in bits 24-31 (bits 16-23 are 0).
constexpr unsigned word_state_shift = 24;
constexpr unsigned word_mps_shift = 31;

inline unsigned state_byte_of(std::uint32_t word)
{
    return word >> word_state_shift;
}

// Indexed by the state byte (bytes above state 112 never occur): its word;
// and the word after a decision in that state, at the index
// transition_index gives.
struct state_word_table {
    std::uint32_t word[256];
    std::uint32_t after[1024];
};
extern const state_word_table state_words;

// Where state_words.after holds the word after a decision in the state of
// word: whether it was the LPS, and whether it renormalised (which only
// moves the state).
constexpr unsigned transition_index(std::uint32_t word, unsigned lps, unsigned renormalised)
{
    return word >> (word_state_shift - 2) | lps << 1 | renormalised;
}

// The word of every context at the start and after SDRST: state 0, MPS 0.
inline std::uint32_t initial_context_word()
{
    return state_words.word[0];
}

// The registers and the unread window of the feed, in locals while a row
// is decoded. C is 64 bits wide: its top 16 are compared with A, and below
// them come the ct bits read in so far. The library's C is the top half
// with at most 15 of those bits; ours may hold whole bytes more, read
// ahead four or five at a time, which is cheaper than a byte at a time
// (arith_as_library gives the library's registers back). ct is -1 once
// the data ended at a marker: zeros follow.
struct arith_cursor {
    std::uint64_t c = 0;
    std::uint32_t a = 0;
    int ct = 0;
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
};

// What the byte-in routine keeps across refills.
struct arith_input {
    byte_feed* feed = nullptr;
    // An 0xFF was taken from the feed and its second byte, at feed->next,
    // is a marker code: the data ended (ct is -1).
    bool marker_pending = false;
    // The input ended inside the data; zeros stood in for the missing bytes
    // and what was decoded since counts for nothing.
    bool starved = false;
};

// The window bounds of a feed as a cursor keeps them.
inline void arith_take_window(arith_cursor& cursor, const byte_feed& feed)
{
    cursor.next = feed.next;
    cursor.end = feed.end;
}

// The library holds 8 to 15 bits below the compared ones (it reads a byte
// whenever it would go below 8). Bytes held beyond those were read ahead:
// all of them plain bytes (no 0xFF) from the window the cursor has now.
inline int arith_bytes_ahead(const arith_cursor& cursor)
{
    return cursor.ct > 15 ? (cursor.ct - 8) >> 3 : 0;
}

// Where the library's decoder would stand in the feed: the bytes read
// ahead given back.
inline const unsigned char* arith_unread(const arith_cursor& cursor)
{
    return cursor.next - arith_bytes_ahead(cursor);
}

// The library's registers C (32 bits) and ct at this point.
struct arith_library_registers {
    std::uint32_t c;
    int ct;
};
inline arith_library_registers arith_as_library(const arith_cursor& cursor)
{
    int ct = cursor.ct - 8 * arith_bytes_ahead(cursor);
    auto c = static_cast<std::uint32_t>(cursor.c >> 32);
    if (ct >= 0)
        c &= ~std::uint32_t {0} << (16 - ct);
    return {c, ct};
}

// Reads bytes into C until ct is above 8, handling refills, stuffed 0xFF
// and markers. The cursor goes in and out by value: the hot loops keep
// theirs in registers.
arith_cursor arith_fill_slow(arith_cursor cursor, arith_input& input);

// The first fill of a stripe's data: 16 shifts and the bytes they need.
arith_cursor arith_start(byte_feed& feed, arith_input& input);

// A renormalisation during which bytes come in one by one, as the library
// reads them: the shifts one by one, reading a byte whenever ct is down to
// 8 or less. For the shifts the bytes read ahead do not cover.
arith_cursor arith_renormalize_reading(arith_cursor cursor, arith_input& input);

// Reads ahead as many whole bytes as fit below the bits C holds (at least
// three while ct is below 24), when the window holds 8 bytes more and none
// of those read is an 0xFF; otherwise nothing: stuffed bytes, markers and
// the window's end are for the byte-at-a-time path, at the moment the
// library meets them.
[[gnu::always_inline]] inline void arith_read_ahead(arith_cursor& cursor)
{
    if (cursor.end - cursor.next < 8)
        return;
    std::uint64_t word;
    std::memcpy(&word, cursor.next, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    // Top bit of each byte of word that is 0xFF.
    std::uint64_t ones = word & ((word & 0x7f7f7f7f7f7f7f7fULL) + 0x0101010101010101ULL) &
                         0x8080808080808080ULL;
    auto count = static_cast<unsigned>(48 - cursor.ct) >> 3;
    auto before_ff = static_cast<unsigned>(std::countl_zero(ones)) >> 3;
    if (before_ff < count)
        count = before_ff;
    if (count == 0)
        return;
    cursor.c |= (word >> (64 - 8 * count)) << (48 - cursor.ct - 8 * static_cast<int>(count));
    cursor.ct += static_cast<int>(8 * count);
    cursor.next += count;
}

// The shifts of a renormalisation (shifts at most 15, and 0 when A is at
// or above 0x8000), with the bytes they need.
[[gnu::always_inline]] inline void arith_shift(arith_cursor& cursor, arith_input& input,
                                               unsigned shifts)
{
    if (cursor.ct < 24) [[unlikely]] {
        if (cursor.ct < 0) {
            // After the marker: zeros come in.
            cursor.c <<= shifts;
            cursor.a <<= shifts;
            return;
        }
        arith_read_ahead(cursor);
        if (cursor.ct - static_cast<int>(shifts) < 8) {
            if (shifts != 0)
                cursor = arith_renormalize_reading(cursor, input);
            return;
        }
    }
    cursor.c <<= shifts;
    cursor.a <<= shifts;
    cursor.ct -= static_cast<int>(shifts);
}

// One decision in the context whose word is context: 0 or 1. It and the
// steps it takes are inlined at any optimisation level: a call per pixel
// would cost more than the decision.
//
// This one branches on the outcome: cheap where the outcomes are easy to
// foresee (the bi-level page, the high planes of a photograph).
[[gnu::always_inline]] inline unsigned arith_decide(arith_cursor& cursor, arith_input& input,
                                                    std::uint32_t& context)
{
    if (cursor.a < 0x8000)
        arith_shift(cursor, input, static_cast<unsigned>(std::countl_zero(cursor.a)) - 16);
    std::uint32_t word = context;
    unsigned mps = word >> word_mps_shift;
    std::uint32_t qe = word & 0xffff;
    cursor.a -= qe;
    if ((cursor.c >> 48) < cursor.a) {
        if (cursor.a >= 0x8000)
            return mps;
        // The MPS sub-interval became the smaller: exchange.
        unsigned lps = cursor.a < qe;
        context = state_words.after[transition_index(word, lps, 1)];
        return mps ^ lps;
    }
    cursor.c -= std::uint64_t {cursor.a} << 48;
    unsigned lps = cursor.a >= qe;
    context = state_words.after[transition_index(word, lps, 1)];
    cursor.a = qe;
    return mps ^ lps;
}

// The shifts the next decision starts with, from A's leading zeros. The
// flat decisions work them out as they end, for the next one to start
// without waiting; this is for their first one.
[[gnu::always_inline]] inline unsigned arith_pending_shifts(const arith_cursor& cursor)
{
    // A is 0x10000 before the first decision, never 0.
    int shifts = std::countl_zero(cursor.a | 1) - 16;
    return static_cast<unsigned>(shifts < 0 ? 0 : shifts);
}

// cond ? when_true : when_false, with a conditional move where the
// compiler would branch: GCC turns selects that share their condition
// back into a branch, and masks take twice the instructions.
template <typename T>
[[gnu::always_inline]] inline T choose(bool cond, T when_true, T when_false)
{
#if defined(__GNUC__) && defined(__x86_64__)
    asm("test %[cond], %[cond]\n\tcmovnz %[t], %[f]"
        : [f] "+r"(when_false)
        : [cond] "r"(static_cast<unsigned>(cond)), [t] "r"(when_true)
        : "cc");
    return when_false;
#else
    return when_false ^ ((when_true ^ when_false) & (T {0} - T {cond}));
#endif
}

// The same decision without a branch on its outcome: selects where the
// other branches. Where outcomes are close to even (the low planes of a
// photograph, which are noise) half of those branches would go the wrong
// way, each costing more than the whole decision here. shifts: those it
// starts with, and on return those the next starts with.
//
// The context's word is word, and it lives at context; the word for the
// context after the decision comes back in after too (a word for the
// next decision may have been read before this one stored it).
[[gnu::always_inline]] inline unsigned arith_decide_flat(arith_cursor& cursor, arith_input& input,
                                                         std::uint32_t word, std::uint32_t& context,
                                                         std::uint32_t& after, unsigned& shifts)
{
    arith_shift(cursor, input, shifts);
    std::uint32_t qe = word & 0xffff;
    std::uint32_t a = cursor.a - qe;
    std::uint64_t a_high = std::uint64_t {a} << 48;
    // In the upper sub-interval, or in the lower one made the smaller by
    // the subtraction: the LPS's, unless the two were exchanged.
    bool upper = cursor.c >= a_high;
    unsigned lps = upper ^ (a < qe);
    unsigned renormalised = upper | (a < 0x8000);
    after = state_words.after[transition_index(word, lps, renormalised)];
    context = after;
    cursor.c = choose(upper, cursor.c - a_high, cursor.c);
    cursor.a = choose(upper, qe, a);
    // A is below 0x10000 after any decision, never 0.
    shifts = static_cast<unsigned>(std::countl_zero(cursor.a | 1)) - 16;
    return (word >> word_mps_shift) ^ lps;
}

// The same for a context word not read ahead.
[[gnu::always_inline]] inline unsigned arith_decide_flat(arith_cursor& cursor, arith_input& input,
                                                         std::uint32_t& context, unsigned& shifts)
{
    std::uint32_t after;
    return arith_decide_flat(cursor, input, context, context, after, shifts);
}

}

#endif
