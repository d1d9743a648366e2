// SPDX-License-Identifier: MIT
#include "lowest_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace unjbig_lib {

namespace {

// Contexts are numbered as the library numbers them (the pseudo pixel of
// typical prediction shares a number with a pixel context):
//   three-line: bits 9-7 row y-2 at x-1..x+1, bits 6-3 row y-1 at x-2..x+1,
//               bit 2 the AT pixel, bits 1-0 row y at x-2, x-1;
//   two-line:   bits 9-5 row y-1 at x-3..x+1, bit 4 the AT pixel,
//               bits 3-0 row y at x-4..x-1.
// The AT pixel's default place is x+2 in row y-1, next to the bits of that
// row: with it there both templates take row y-1 as one run of bits.
//
// The rows above are read a byte at a time into 24-bit windows (the byte
// before, the byte decoded and the byte after), from which each pixel's
// bits are shifted out; row y's own bits are kept in history, newest in
// bit 0.

// The context of pixel j of byte i, given the windows on the rows above
// (see above) and row y before it in history. Inlined, as everything
// below, at any optimisation level: then j is a constant and the shifts
// that take the context apart are too. (The windows stay apart from the
// other locals: held side by side in memory, GCC tests them as one 64-bit
// word and stalls on the two stores.)
template <bool two_line, bool moved>
[[gnu::always_inline]] inline unsigned context_of(std::uint64_t history, std::uint32_t window1,
                                                  std::uint32_t window2, const unsigned char* out,
                                                  std::size_t i, unsigned j, unsigned tx)
{
    unsigned context;
    if (two_line)
        context = (window1 >> (9 - j)) & (moved ? 0x3e0 : 0x3f0);
    else
        context = ((window2 >> (7 - j)) & 0x380) | ((window1 >> (11 - j)) & (moved ? 0x78 : 0x7c));
    context |= static_cast<unsigned>(history & (two_line ? 0xf : 0x3));
    if (moved) {
        unsigned at;
        if (tx <= 64) {
            at = static_cast<unsigned>(history >> (tx - 1)) & 1;
        } else {
            std::uint64_t x = (std::uint64_t {i} << 3) + j;
            at = x >= tx ? (out[(x - tx) >> 3] >> (7 - ((x - tx) & 7))) & 1 : 0;
        }
        context |= at << (two_line ? 4 : 2);
    }
    return context;
}

// The rows' working state: the arithmetic decoder, the pixels of row y so
// far, and, for flat decisions, the shifts the next one starts with.
struct row_state {
    arith_cursor cursor;
    arith_input& input;
    std::uint32_t* contexts;
    std::uint64_t history;
    unsigned shifts;
};

template <bool two_line, bool moved, bool flat>
[[gnu::always_inline]] inline void decode_pixel(row_state& r, std::uint32_t window1,
                                                std::uint32_t window2, const unsigned char* out,
                                                std::size_t i, unsigned j, unsigned tx)
{
    unsigned context = context_of<two_line, moved>(r.history, window1, window2, out, i, j, tx);
    unsigned pixel = flat ? arith_decide_flat(r.cursor, r.input, r.contexts[context], r.shifts)
                          : arith_decide(r.cursor, r.input, r.contexts[context]);
    r.history = r.history << 1 | pixel;
}

template <bool two_line, bool moved, unsigned... j>
[[gnu::always_inline]] inline void decode_byte(row_state& r, std::uint32_t window1,
                                               std::uint32_t window2, const unsigned char* out,
                                               std::size_t i, unsigned tx,
                                               std::integer_sequence<unsigned, j...>)
{
    (decode_pixel<two_line, moved, false>(r, window1, window2, out, i, j, tx), ...);
}

// Eight flat decisions. Each pixel's context differs from the two the next
// pixel may have in the pixel just decided only (bit 0 of the context):
// the words of both, side by side, are read as one before the decision,
// and the decision picks one, so that reading the word does not wait for
// the decision. Where the next context is the one just decided in, its
// word is the one just stored.
struct flat_step {
    unsigned context;
    std::uint32_t word;
};

template <bool two_line, bool moved, unsigned j>
[[gnu::always_inline]] inline void decode_pixel_flat(row_state& r, flat_step& step,
                                                     std::uint32_t window1, std::uint32_t window2,
                                                     const unsigned char* out, std::size_t i,
                                                     unsigned tx)
{
    unsigned next = 0;
    std::uint64_t pair = 0;
    if (j < 7) {
        next = context_of<two_line, moved>(r.history << 1, window1, window2, out, i, j + 1, tx);
        std::memcpy(&pair, &r.contexts[next], sizeof pair);
    }
    std::uint32_t after;
    unsigned pixel =
        arith_decide_flat(r.cursor, r.input, step.word, r.contexts[step.context], after, r.shifts);
    r.history = r.history << 1 | pixel;
    if (j < 7) {
        next |= pixel;
        auto word = static_cast<std::uint32_t>(pair >> (32 * pixel));
        if (next == step.context) [[unlikely]]
            word = after;
        step = {next, word};
    }
}

template <bool two_line, bool moved, unsigned... j>
[[gnu::always_inline]] inline void decode_byte_flat(row_state& r, std::uint32_t window1,
                                                    std::uint32_t window2,
                                                    const unsigned char* out, std::size_t i,
                                                    unsigned tx, std::integer_sequence<unsigned, j...>)
{
    flat_step step;
    step.context = context_of<two_line, moved>(r.history, window1, window2, out, i, 0, tx);
    step.word = r.contexts[step.context];
    (decode_pixel_flat<two_line, moved, j>(r, step, window1, window2, out, i, tx), ...);
}

// Eight pixels of colour in the context of word, when that colour is its
// MPS and A stays at or above 0x8000: eight decisions with no
// renormalisation, which change nothing but A.
template <unsigned colour>
[[gnu::always_inline]] inline bool take_run(row_state& r, std::uint32_t word, unsigned char& out)
{
    std::uint32_t run = 8 * (word & 0xffff);
    if ((word >> word_mps_shift) != colour || r.cursor.a < 0x8000 ||
        r.cursor.a < run + 0x8000 || (r.cursor.c >> 48) >= r.cursor.a - run)
        return false;
    r.cursor.a -= run;
    constexpr unsigned char pixels = colour != 0 ? 0xff : 0;
    r.history = r.history << 8 | pixels;
    out = pixels;
    return true;
}

// After a white byte taken whole: as many more bytes as stay white around
// them and as the registers allow, at once. A byte's contexts are all 0
// while the rows above are white over it and the byte on each side (and
// the history is white, as after a white byte); each of its eight
// decisions is then an MPS that takes Qe from A, with no
// renormalisation while A stays at or above 0x8000 and C below A. Returns
// the bytes taken (from i + 1 on), their pixels written out. Called once
// take_run<0> took byte i in the context of word: its MPS is white.
template <bool two_line>
[[gnu::always_inline]] inline std::size_t take_white_bytes(row_state& r, std::uint32_t word,
                                                           const unsigned char* up1,
                                                           const unsigned char* up2,
                                                           unsigned char* out, std::size_t i,
                                                           std::size_t bytes)
{
    const std::uint32_t qe8 = 8 * (word & 0xffff);
    const std::uint32_t a = r.cursor.a;
    const auto c = static_cast<std::uint32_t>(r.cursor.c >> 48);
    // Both bounds hold for the byte just taken, so a >= 0x8000 and a > c.
    std::size_t most = std::min(a - 0x8000, a - c - 1) / qe8;
    // Byte k (k > i) is white around when the rows above are white at k
    // and k + 1 (k - 1 was checked as the one before).
    std::size_t k = i + 1;
    const std::size_t end = std::min(bytes, i + 1 + most);
    if (k < end && (up1[k] != 0 || (!two_line && up2[k] != 0)))
        return 0;
    // Eight bytes at a time while the rows above hold them (up to the byte
    // after the last full one: the row's end or margin), then one by one.
    while (end - k >= 8) {
        std::uint64_t above1;
        std::uint64_t above2 = 0;
        std::memcpy(&above1, up1 + k + 1, sizeof above1);
        if (!two_line)
            std::memcpy(&above2, up2 + k + 1, sizeof above2);
        if ((above1 | above2) != 0)
            break;
        k += 8;
    }
    while (k < end) {
        // The byte after the last of the row is read too: the row's margin.
        if (up1[k + 1] != 0 || (!two_line && up2[k + 1] != 0))
            break;
        ++k;
    }
    const std::size_t taken = k - (i + 1);
    if (taken == 0)
        return 0;
    r.cursor.a = a - static_cast<std::uint32_t>(taken) * qe8;
    std::memset(out + i + 1, 0, taken);
    r.history = 0;
    return taken;
}

template <bool two_line, bool moved, bool flat>
void decode_row(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                const unsigned char* up2, const unsigned char* up1, unsigned char* out,
                std::uint32_t width, unsigned tx)
{
    row_state r {cursor, input, contexts, 0, flat ? arith_pending_shifts(cursor) : 0};
    // The byte before the first is a margin of zeros.
    std::uint32_t window1 = up1[0];
    std::uint32_t window2 = two_line ? 0 : up2[0];
    // Row bits whose pixels enter the eight contexts of a byte: when all
    // are white, and so is the AT pixel, every context of the byte is 0;
    // when all are black, every context is all ones.
    constexpr std::uint32_t run_mask1 = two_line ? 0x7ffc0 : 0x3ffc0;
    constexpr std::uint32_t run_mask2 = 0x1ff80;
    constexpr unsigned black_context = 0x3ff;
    std::uint64_t run_history = two_line ? 0xf : 0x3;
    bool runs = true;
    if (moved) {
        if (tx > 64) {
            runs = false;
        } else {
            std::uint64_t upto = tx == 64 ? ~std::uint64_t {0} : (std::uint64_t {1} << tx) - 1;
            std::uint64_t below = tx > 8 ? (std::uint64_t {1} << (tx - 8)) - 1 : 0;
            run_history |= upto & ~below;
        }
    }
    std::size_t bytes = width >> 3;
    unsigned rest = width & 7;
    for (std::size_t i = 0; i <= bytes; ++i) {
        unsigned count = i < bytes ? 8 : rest;
        if (count == 0)
            break;
        window1 = (window1 << 8 | up1[i + 1]) & 0xffffff;
        if (!two_line)
            window2 = (window2 << 8 | up2[i + 1]) & 0xffffff;
        if (count == 8 && runs) {
            std::uint32_t bits1 = window1 & run_mask1;
            if (bits1 == 0 && (two_line || (window2 & run_mask2) == 0) &&
                (r.history & run_history) == 0) {
                if (take_run<0>(r, contexts[0], out[i])) {
                    if (!moved) {
                        const std::size_t more =
                            take_white_bytes<two_line>(r, contexts[0], up1, up2, out, i, bytes);
                        if (more > 0) {
                            // Rows above white up to and past the last.
                            i += more;
                            window1 = 0;
                            window2 = 0;
                        }
                    }
                    continue;
                }
            } else if (bits1 == run_mask1 && (two_line || (window2 & run_mask2) == run_mask2) &&
                       (r.history & run_history) == run_history) {
                if (take_run<1>(r, contexts[black_context], out[i]))
                    continue;
            }
        }
        if (count == 8) {
            if (flat)
                decode_byte_flat<two_line, moved>(r, window1, window2, out, i, tx,
                                                  std::make_integer_sequence<unsigned, 8> {});
            else
                decode_byte<two_line, moved>(r, window1, window2, out, i, tx,
                                             std::make_integer_sequence<unsigned, 8> {});
        } else {
            for (unsigned j = 0; j < count; ++j)
                decode_pixel<two_line, moved, flat>(r, window1, window2, out, i, j, tx);
        }
        out[i] = static_cast<unsigned char>(r.history << (8 - count));
    }
    cursor = r.cursor;
}

}

row_decoder pick_row_decoder(bool two_line, bool moved, bool flat)
{
    if (flat) {
        if (two_line)
            return moved ? decode_row<true, true, true> : decode_row<true, false, true>;
        return moved ? decode_row<false, true, true> : decode_row<false, false, true>;
    }
    if (two_line)
        return moved ? decode_row<true, true, false> : decode_row<true, false, false>;
    return moved ? decode_row<false, true, false> : decode_row<false, false, false>;
}

}
