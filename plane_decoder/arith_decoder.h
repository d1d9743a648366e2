// The adaptive binary arithmetic decoder of T.82: the registers C and A, a
// bit counter, the byte-in routine with its marker handling, and the table
// of 113 probability estimation states.
//
// Its registers move exactly as JBIG-KIT's arith_decode moves them (the
// tests compare both decision by decision), including the order of work:
// a decision leaves A below 0x8000 when it needs renormalising, and the
// next decision shifts first. So the decoder has read exactly the bytes the
// library's has at every point, which is what the library's end-of-stripe
// check looks at.
#ifndef UNJBIG_ARITH_DECODER_H
#define UNJBIG_ARITH_DECODER_H

#include "plane_decoder/plane_decoder.h"

#include <bit>
#include <cstdint>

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

// A context's state lives in one byte: the state index in the low seven
// bits and the MPS value in the top bit. These tables take that byte as it
// is (bytes above state 112 never occur).
struct state_byte_table {
    std::uint16_t qe[256];
    std::uint8_t after_mps[256];
    std::uint8_t after_lps[256];
};
extern const state_byte_table state_bytes;

// The registers and the unread window of the feed, in locals while a row
// is decoded. C holds the 16 bits compared with A in its top half, the
// bytes come in below them. ct counts the bits still to come in before the
// next byte is needed; -1 once the data ended at a marker (zeros follow).
struct arith_cursor {
    std::uint32_t c = 0;
    std::uint32_t a = 0;
    int ct = 0;
    const unsigned char* next = nullptr;
    const unsigned char* limit = nullptr; // one before the window's end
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
    cursor.limit = feed.end != feed.next ? feed.end - 1 : feed.end;
}

// Reads bytes into C until ct is above 8, handling refills, stuffed 0xFF
// and markers. The cursor goes in and out by value: the hot loops keep
// theirs in registers.
arith_cursor arith_fill_slow(arith_cursor cursor, arith_input& input);

// The first fill of a stripe's data: 16 shifts and the bytes they need.
arith_cursor arith_start(byte_feed& feed, arith_input& input);

// A renormalisation during which bytes come in: the shifts one by one,
// reading a byte whenever ct is down to 8 or less.
arith_cursor arith_renormalize_reading(arith_cursor cursor, arith_input& input);

[[gnu::always_inline]] inline void arith_renormalize(arith_cursor& cursor, arith_input& input)
{
    int shifts = std::countl_zero(cursor.a) - 16;
    if (cursor.ct < 0 || cursor.ct - shifts >= 8) {
        // No byte comes in during these shifts.
        cursor.c <<= shifts;
        cursor.a <<= shifts;
        if (cursor.ct >= 0)
            cursor.ct -= shifts;
        return;
    }
    cursor = arith_renormalize_reading(cursor, input);
}

// One decision in the context whose state byte is state: 0 or 1. It and
// the steps it takes are inlined at any optimisation level: a call per
// pixel would cost more than the decision.
[[gnu::always_inline]] inline unsigned arith_decide(arith_cursor& cursor, arith_input& input, std::uint8_t& state)
{
    if (cursor.a < 0x8000)
        arith_renormalize(cursor, input);
    unsigned s = state;
    unsigned mps = s >> 7;
    std::uint32_t qe = state_bytes.qe[s];
    cursor.a -= qe;
    if ((cursor.c >> 16) < cursor.a) {
        if (cursor.a >= 0x8000)
            return mps;
        // The MPS sub-interval became the smaller: exchange.
        if (cursor.a < qe) {
            state = state_bytes.after_lps[s];
            return mps ^ 1;
        }
        state = state_bytes.after_mps[s];
        return mps;
    }
    cursor.c -= cursor.a << 16;
    unsigned decision;
    if (cursor.a < qe) {
        state = state_bytes.after_mps[s];
        decision = mps;
    } else {
        state = state_bytes.after_lps[s];
        decision = mps ^ 1;
    }
    cursor.a = qe;
    return decision;
}

#endif
