// SPDX-License-Identifier: MIT
#include "arith_decoder.h"

#include "feed.h"

namespace unjbig_lib {

// The estimation states, as JPEG's arithmetic coding has them too. A test
// confirms every entry against the library's decoder. Both tables are
// made at compile time: a table computed at start-up would cost every run,
// most of which never reach our decoder.
constexpr probability_state probability_states[probability_state_count] = {
    {0x5a1d, 1, 1, true},     {0x2586, 14, 2, false},   {0x1114, 16, 3, false},
    {0x080b, 18, 4, false},   {0x03d8, 20, 5, false},   {0x01da, 23, 6, false},
    {0x00e5, 25, 7, false},   {0x006f, 28, 8, false},   {0x0036, 30, 9, false},
    {0x001a, 33, 10, false},  {0x000d, 35, 11, false},  {0x0006, 9, 12, false},
    {0x0003, 10, 13, false},  {0x0001, 12, 13, false},  {0x5a7f, 15, 15, true},
    {0x3f25, 36, 16, false},  {0x2cf2, 38, 17, false},  {0x207c, 39, 18, false},
    {0x17b9, 40, 19, false},  {0x1182, 42, 20, false},  {0x0cef, 43, 21, false},
    {0x09a1, 45, 22, false},  {0x072f, 46, 23, false},  {0x055c, 48, 24, false},
    {0x0406, 49, 25, false},  {0x0303, 51, 26, false},  {0x0240, 52, 27, false},
    {0x01b1, 54, 28, false},  {0x0144, 56, 29, false},  {0x00f5, 57, 30, false},
    {0x00b7, 59, 31, false},  {0x008a, 60, 32, false},  {0x0068, 62, 33, false},
    {0x004e, 63, 34, false},  {0x003b, 32, 35, false},  {0x002c, 33, 9, false},
    {0x5ae1, 37, 37, true},   {0x484c, 64, 38, false},  {0x3a0d, 65, 39, false},
    {0x2ef1, 67, 40, false},  {0x261f, 68, 41, false},  {0x1f33, 69, 42, false},
    {0x19a8, 70, 43, false},  {0x1518, 72, 44, false},  {0x1177, 73, 45, false},
    {0x0e74, 74, 46, false},  {0x0bfb, 75, 47, false},  {0x09f8, 77, 48, false},
    {0x0861, 78, 49, false},  {0x0706, 79, 50, false},  {0x05cd, 48, 51, false},
    {0x04de, 50, 52, false},  {0x040f, 50, 53, false},  {0x0363, 51, 54, false},
    {0x02d4, 52, 55, false},  {0x025c, 53, 56, false},  {0x01f8, 54, 57, false},
    {0x01a4, 55, 58, false},  {0x0160, 56, 59, false},  {0x0125, 57, 60, false},
    {0x00f6, 58, 61, false},  {0x00cb, 59, 62, false},  {0x00ab, 61, 63, false},
    {0x008f, 61, 32, false},  {0x5b12, 65, 65, true},   {0x4d04, 80, 66, false},
    {0x412c, 81, 67, false},  {0x37d8, 82, 68, false},  {0x2fe8, 83, 69, false},
    {0x293c, 84, 70, false},  {0x2379, 86, 71, false},  {0x1edf, 87, 72, false},
    {0x1aa9, 87, 73, false},  {0x174e, 72, 74, false},  {0x1424, 72, 75, false},
    {0x119c, 74, 76, false},  {0x0f6b, 74, 77, false},  {0x0d51, 75, 78, false},
    {0x0bb6, 77, 79, false},  {0x0a40, 77, 48, false},  {0x5832, 80, 81, true},
    {0x4d1c, 88, 82, false},  {0x438e, 89, 83, false},  {0x3bdd, 90, 84, false},
    {0x34ee, 91, 85, false},  {0x2eae, 92, 86, false},  {0x299a, 93, 87, false},
    {0x2516, 86, 71, false},  {0x5570, 88, 89, true},   {0x4ca9, 95, 90, false},
    {0x44d9, 96, 91, false},  {0x3e22, 97, 92, false},  {0x3824, 99, 93, false},
    {0x32b4, 99, 94, false},  {0x2e17, 93, 86, false},  {0x56a8, 95, 96, true},
    {0x4f46, 101, 97, false}, {0x47e5, 102, 98, false}, {0x41cf, 103, 99, false},
    {0x3c3d, 104, 100, false}, {0x375e, 99, 93, false}, {0x5231, 105, 102, false},
    {0x4c0f, 106, 103, false}, {0x4639, 107, 104, false}, {0x415e, 103, 99, false},
    {0x5627, 105, 106, true}, {0x50e7, 108, 107, false}, {0x4b85, 109, 103, false},
    {0x5597, 110, 109, false}, {0x504f, 111, 107, false}, {0x5a10, 110, 111, true},
    {0x5522, 112, 109, false}, {0x59eb, 112, 111, true},
};

namespace {

// A state byte holds the more probable symbol in bit 7 and the state's number in the low seven
// bits. From 0x00, the more probable symbol leads to 0x01; the less probable one leads to state 1
// too, but state 0 also switches the symbol, which gives 0x81.
constexpr unsigned state_byte_after(const probability_state* states, unsigned byte, bool lps)
{
    unsigned mps = byte & 0x80;
    const probability_state& s = states[byte & 0x7f];
    if (!lps)
        return mps | s.next_mps;
    return (s.switch_mps ? mps ^ 0x80 : mps) | s.next_lps;
}

// Joins the state's qe, in the low bits, and the state byte above it, so that one load brings
// both.
constexpr std::uint32_t word_of(const probability_state* states, unsigned byte)
{
    return states[byte & 0x7f].qe | std::uint32_t {byte} << word_state_shift;
}

constexpr state_word_table make_state_words(const probability_state* states)
{
    state_word_table table {};
    for (unsigned byte = 0; byte < 256; ++byte) {
        // Bytes above state 112 never occur: any valid entry keeps the
        // table total.
        unsigned valid = (byte & 0x7f) < probability_state_count ? byte : 0;
        table.word[byte] = word_of(states, valid);
        // The last argument of the index says whether the state moves: with 0 a word leads to
        // itself, with 1 to its successor. In this coder a state changes only when the interval is
        // renormalized. A byte replaced by 0 just writes byte 0's entries again, with the same
        // values, since the index comes from the word.
        for (unsigned lps = 0; lps < 2; ++lps) {
            std::uint32_t word = table.word[byte];
            table.after[transition_index(word, lps, 0)] = word;
            table.after[transition_index(word, lps, 1)] =
                word_of(states, state_byte_after(states, valid, lps != 0));
        }
    }
    return table;
}

}

// constinit makes the build fail if the table cannot be computed at compile time.
constinit const state_word_table state_words = make_state_words(probability_states);
// Tops up c until ct is above 8 or no data byte can be had. In the second case ct becomes -1,
// which as an unsigned number is far above 8: neither this loop nor the callers' tests then ask
// for more, and the shifts bring in zeros. input.starved tells input that has run out for now from
// a marker.
arith_cursor arith_fill_slow(arith_cursor cursor, arith_input& input)
{
    byte_feed& feed = *input.feed;
    // The cursor reads ahead with a position of its own, so the feed must catch up before bytes
    // are taken from it.
    feed.next = cursor.next;
    while (static_cast<unsigned>(cursor.ct) <= 8) {
        if (!input.marker_pending) {
            if (!feed_has_byte(feed)) {
                input.starved = true;
                cursor.ct = -1;
                break;
            }
            unsigned char byte = *feed.next++;
            if (byte != 0xFF) {
                // The ct bits not yet used lie from bit 47 downward, and the new byte goes right
                // beneath them: with ct 0 into bits 40 to 47, with ct 8 into bits 32 to 39.
                cursor.c |= std::uint64_t {byte} << (40 - cursor.ct);
                cursor.ct += 8;
                continue;
            }
            // The 0xFF may be the last byte given so far. Noting it in input lets a later fill go
            // on with the byte behind it.
            input.marker_pending = true;
        }
        // 0xFF 0x00 is a data byte 0xFF; 0xFF and anything else a marker,
        // which ends the data: from here on zeros come in.
        if (!feed_has_byte(feed)) {
            input.starved = true;
            cursor.ct = -1;
            break;
        }
        // The marker's second byte is not taken and marker_pending stays set, so the feed still
        // stands on it and another fill would stop here again.
        if (*feed.next != 0x00) {
            cursor.ct = -1;
            break;
        }
        ++feed.next;
        input.marker_pending = false;
        cursor.c |= std::uint64_t {0xFF} << (40 - cursor.ct);
        cursor.ct += 8;
    }
    arith_take_window(cursor, feed);
    return cursor;
}

// Sixteen doublings take a from 1 to 0x10000 while the first 16 bits of code move above bit 47 of
// c. With plain data bytes, the first fill takes two of them, ct going from 0 to 16; after eight
// shifts ct is 8 again and a third comes in.
arith_cursor arith_start(byte_feed& feed, arith_input& input)
{
    arith_cursor cursor;
    cursor.a = 1;
    arith_take_window(cursor, feed);
    for (int shift = 0; shift < 16; ++shift) {
        if (static_cast<unsigned>(cursor.ct) <= 8)
            cursor = arith_fill_slow(cursor, input);
        cursor.c <<= 1;
        cursor.a <<= 1;
        // -1 is a mark and not a number of bits, so it is not counted down.
        if (cursor.ct >= 0)
            --cursor.ct;
    }
    return cursor;
}

// Doubles a and c together until a is at least 0x8000: from 0x1D00 that takes three rounds, to
// 0xE800. The first round runs untested, so this is for an a below 0x8000, and a must not be 0 or
// the loop would not end.
arith_cursor arith_renormalize_reading(arith_cursor cursor, arith_input& input)
{
    do {
        if (static_cast<unsigned>(cursor.ct) <= 8) {
            // A byte that is not 0xFF, with one more behind it in the
            // window: the common case. (ct is 0 only at the start.)
            if (cursor.end - cursor.next >= 2 && *cursor.next != 0xFF && cursor.ct > 0) {
                cursor.c |= std::uint64_t {*cursor.next++} << (40 - cursor.ct);
                cursor.ct += 8;
            } else {
                // A 0xFF, a window with fewer than two bytes left and a ct of 0 go this way, where
                // markers and missing input are sorted out.
                cursor = arith_fill_slow(cursor, input);
            }
        }
        cursor.c <<= 1;
        cursor.a <<= 1;
        if (cursor.ct >= 0)
            --cursor.ct;
    } while (cursor.a < 0x8000);
    return cursor;
}

}
