// SPDX-License-Identifier: MIT
#include "differential_rows.h"

#include "sizes.h"

#include <bit>
#include <cstring>
#include <utility>

namespace unjbig_lib {

namespace {

// A row is decoded a byte (8 pixels, x = 8i to 8i + 7) at a time. The rows
// above come in 24-bit windows (the byte before, the byte, the byte
// after): pixel j of the byte at bit 15 - j. The rows of the layer below
// come in windows too, shifted so that the low-resolution pixel 4i + m
// (m from -1 to 4) stands at bit 15 - m (bits above the window's 24 are
// never read). The row's own pixels are kept in history, newest in bit 0.

std::uint32_t high_window(const unsigned char* row, std::size_t i)
{
    // The byte before the first is the row's margin: reached by a signed
    // step back, as i - 1 would wrap around.
    const unsigned char* at = row + i;
    return static_cast<std::uint32_t>(at[-1]) << 16 | static_cast<std::uint32_t>(at[0]) << 8 | at[1];
}

struct windows {
    std::uint32_t up1;
    std::uint32_t up2;
    std::uint32_t low_above;
    std::uint32_t low;
    std::uint32_t low_below;
};

// The rows of the layer above the pixel's block that deterministic
// prediction looks at: rows 2j-1 and 2j above the pixel, which are y-2 and
// y-1 for the lower row of the blocks (odd y) and y-1 alone for the upper
// (the second then white).
struct block_rows {
    std::uint32_t first;
    std::uint32_t second;
};

[[gnu::always_inline]] inline block_rows block_rows_of(const windows& w, bool odd)
{
    return {odd ? w.up2 : w.up1, odd ? w.up1 : 0};
}

// The windows of the byte decoded last, to move on by a byte from: the
// low-resolution ones unshifted (bytes i/2 - 1 to i/2 + 1).
struct window_walk {
    std::size_t next = SIZE_MAX; // the byte they move on to
    windows w {};
};

[[gnu::always_inline]] inline std::uint32_t shifted_in(std::uint32_t window, const unsigned char* row,
                                                       std::size_t byte)
{
    return (window << 8 | row[byte]) & 0xffffff;
}

[[gnu::always_inline]] inline windows windows_of(window_walk& walk, const differential_row& row,
                                                 std::size_t i)
{
    windows& w = walk.w;
    std::size_t b = i >> 1;
    if (walk.next == i) {
        w.up1 = shifted_in(w.up1, row.up1, i + 1);
        w.up2 = shifted_in(w.up2, row.up2, i + 1);
        if ((i & 1) == 0) {
            w.low_above = shifted_in(w.low_above, row.low_above, b + 1);
            w.low = shifted_in(w.low, row.low, b + 1);
            w.low_below = shifted_in(w.low_below, row.low_below, b + 1);
        }
    } else {
        w = {high_window(row.up1, i), high_window(row.up2, i), high_window(row.low_above, b),
             high_window(row.low, b), high_window(row.low_below, b)};
    }
    walk.next = i + 1;
    unsigned shift = 4 * (i & 1);
    return {w.up1, w.up2, w.low_above << shift, w.low << shift, w.low_below << shift};
}

// The rows' working state: the arithmetic decoder, the row's pixels so
// far, and, for flat decisions, the shifts the next one starts with.
struct row_work {
    arith_cursor cursor;
    arith_input& input;
    std::uint32_t* contexts;
    std::uint64_t history;
    unsigned shifts;
};

// What the prediction lookup gives for pixel j (make_dp_lookup lays the
// table out for it): the four entries for the pixels other than the
// row's own, the pairs of low-resolution pixels (i-1, i) of rows j-1 and
// j, where i = x/2, and the three pixels of each row of the layer above
// the pixel's from column 2i-1 to 2i+1 (each group with its left pixel in
// its top bit), read together before the pixels before x in the row are
// known; then the entry for those.
[[gnu::always_inline]] inline unsigned predicted_pixel(const row_work& r, const windows& w,
                                                       const block_rows& above,
                                                       const std::uint8_t* phases, unsigned j)
{
    unsigned m = j >> 1;
    unsigned shift = 14 - j + (j & 1);
    unsigned index = ((w.low_above >> (15 - m)) & 3) | ((w.low >> (15 - m)) & 3) << 2 |
                     ((above.first >> shift) & 7) << 4 | ((above.second >> shift) & 7) << 7;
    std::uint32_t four;
    std::memcpy(&four, phases + dp_lookup_phase_entries * (j & 1) + 4 * index, sizeof four);
    unsigned own = static_cast<unsigned>(r.history) & 3;
    unsigned byte = std::endian::native == std::endian::little ? own : 3 - own;
    return (four >> (8 * byte)) & 0xff;
}

template <bool moved>
[[gnu::always_inline]] inline unsigned context_of(const row_work& r, const windows& w, unsigned j,
                                                  unsigned tx, unsigned odd)
{
    unsigned m = (j + 1) >> 1;
    unsigned context = (static_cast<unsigned>(r.history) & 3) |
                       ((w.up1 >> (12 - j)) & (moved ? 0x0c : 0x1c)) | ((w.up2 >> (10 - j)) & 0x20) |
                       ((w.low >> (9 - m)) & 0xc0) | ((w.low_below >> (7 - m)) & 0x300) |
                       (j & 1) << 10 | odd << 11;
    if (moved) {
        // tx counts modulo 64, and only 3 to 62 pixels back reach a pixel;
        // any other place is white (measured on the full decoder).
        unsigned distance = tx & 63;
        unsigned reach = distance >= 3 && distance <= 62 ? 1 : 0;
        context |= (static_cast<unsigned>(r.history >> ((distance - 1) & 63)) & reach) << 4;
    }
    return context;
}

// What a row's pixels have in common.
struct row_constants {
    const std::uint8_t* phases; // the prediction lookup's part for the row's phases
    unsigned tx;
    unsigned odd;
};

// Pixel j of byte i. known: the pixels typical prediction tells (their
// values in told).
template <bool predicted, bool moved, bool flat>
[[gnu::always_inline]] inline void decode_pixel(row_work& r, const windows& w,
                                                const block_rows& above, const row_constants& c,
                                                unsigned known, unsigned told, unsigned j)
{
    unsigned pixel = dp_not_predicted;
    if (predicted)
        pixel = predicted_pixel(r, w, above, c.phases, j);
    if (((known >> (7 - j)) & 1) != 0)
        pixel = (told >> (7 - j)) & 1;
    if (pixel >= dp_not_predicted) {
        std::uint32_t& context = r.contexts[context_of<moved>(r, w, j, c.tx, c.odd)];
        pixel = flat ? arith_decide_flat(r.cursor, r.input, context, r.shifts)
                     : arith_decide(r.cursor, r.input, context);
    }
    r.history = r.history << 1 | pixel;
}

template <bool predicted, bool moved, bool flat, unsigned... j>
[[gnu::always_inline]] inline void decode_byte(row_work& r, const windows& w,
                                               const block_rows& above, const row_constants& c,
                                               unsigned known, unsigned told,
                                               std::integer_sequence<unsigned, j...>)
{
    (decode_pixel<predicted, moved, flat>(r, w, above, c, known, told, j), ...);
}

// The row's own last 64 pixels before byte i, as history holds them
// (the margin before the row is white).
std::uint64_t history_before(const unsigned char* out, std::size_t i)
{
    std::uint64_t history;
    std::memcpy(&history, out + i - 8, sizeof history);
    if constexpr (std::endian::native == std::endian::little)
        history = __builtin_bswap64(history);
    return history;
}

template <bool predicted, bool moved, bool flat>
void decode_row(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                const differential_row& row)
{
    row_work r {cursor, input, contexts, 0, flat ? arith_pending_shifts(cursor) : 0};
    const row_constants c {
        predicted ? row.prediction->entry + (row.odd ? 2 * dp_lookup_phase_entries : 0) : nullptr,
        row.tx, row.odd ? 1u : 0u};
    window_walk walk;
    std::size_t bytes = row.width >> 3;
    unsigned rest = row.width & 7;
    for (std::size_t i = 0; i <= bytes; ++i) {
        unsigned count = i < bytes ? 8 : rest;
        if (count == 0)
            break;
        unsigned known = 0;
        unsigned told = 0;
        if (row.typical) {
            if (row.known[i] == 0xff && count == 8) {
                // A run of bytes typical prediction tells whole, eight at a
                // time where it can.
                do {
                    std::uint64_t eight;
                    if (i + 8 <= bytes &&
                        (std::memcpy(&eight, row.known + i, 8), eight == ~std::uint64_t {0})) {
                        std::memcpy(row.out + i, row.told + i, 8);
                        i += 8;
                    } else {
                        row.out[i] = row.told[i];
                        ++i;
                    }
                } while (i < bytes && row.known[i] == 0xff);
                r.history = history_before(row.out, i);
                --i;
                continue;
            }
            known = row.known[i];
            told = row.told[i];
        }
        windows w = windows_of(walk, row, i);
        block_rows above = block_rows_of(w, row.odd);
        if (count == 8 && predicted && !moved) {
            decode_byte<predicted, moved, flat>(r, w, above, c, known, told,
                                                std::make_integer_sequence<unsigned, 8> {});
        } else {
            // The last byte of a row, and the rarer rows (without
            // deterministic prediction, or with the AT pixel moved, which
            // the library's encoder never writes): pixel by pixel, in less
            // code.
#pragma GCC unroll 1
            for (unsigned j = 0; j < count; ++j)
                decode_pixel<predicted, moved, flat>(r, w, above, c, known, told, j);
        }
        row.out[i] = static_cast<unsigned char>(r.history << (8 - count));
    }
    cursor = r.cursor;
}

using row_decoder = void (*)(arith_cursor&, arith_input&, std::uint32_t*, const differential_row&);

template <bool predicted>
row_decoder pick(bool moved, bool flat)
{
    if (flat)
        return moved ? decode_row<predicted, true, true> : decode_row<predicted, false, true>;
    return moved ? decode_row<predicted, true, false> : decode_row<predicted, false, false>;
}

// Each bit of a byte twice.
struct doubling_table {
    std::uint16_t bits[256];
};

constexpr doubling_table make_doubling()
{
    doubling_table table {};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned b = 0; b < 8; ++b)
            if (((byte >> b) & 1) != 0)
                table.bits[byte] |= static_cast<std::uint16_t>(3u << (2 * b));
    return table;
}

constexpr doubling_table doubling = make_doubling();

}

void typical_pixels(const unsigned char* low_above, const unsigned char* low,
                    const unsigned char* low_below, std::uint32_t width, unsigned char* known,
                    unsigned char* told)
{
    // A pixel whose low-resolution pixel and the eight around it are all
    // of one colour has that colour: six bytes of the layer below at a
    // time (with the bytes on either side, eight), the 96 pixels of each
    // of the two rows of their blocks.
    std::size_t low_bytes = row_bytes(halved(width, 1));
    for (std::size_t b = 0; b < low_bytes; b += 6) {
        auto window = [b](const unsigned char* row) {
            std::uint64_t bits;
            std::memcpy(&bits, row + b - 1, sizeof bits);
            if constexpr (std::endian::native == std::endian::little)
                bits = __builtin_bswap64(bits);
            return bits;
        };
        std::uint64_t above = window(low_above);
        std::uint64_t middle = window(low);
        std::uint64_t below = window(low_below);
        std::uint64_t all = above & middle & below;
        std::uint64_t any = above | middle | below;
        std::uint64_t black = all & (all << 1) & (all >> 1);
        std::uint64_t white = ~(any | (any << 1) | (any >> 1));
        for (unsigned k = 0; k < 6; ++k) {
            unsigned shift = 48 - 8 * k;
            std::uint16_t told_pixels = doubling.bits[(black >> shift) & 0xff];
            std::uint16_t known_pixels = told_pixels | doubling.bits[(white >> shift) & 0xff];
            std::size_t at = 2 * (b + k);
            told[at] = static_cast<unsigned char>(told_pixels >> 8);
            told[at + 1] = static_cast<unsigned char>(told_pixels);
            known[at] = static_cast<unsigned char>(known_pixels >> 8);
            known[at + 1] = static_cast<unsigned char>(known_pixels);
        }
    }
}

void decode_differential_row(arith_cursor& cursor, arith_input& input, std::uint32_t* contexts,
                             const differential_row& row)
{
    bool moved = row.tx != 0;
    (row.prediction != nullptr ? pick<true>(moved, row.flat)
                               : pick<false>(moved, row.flat))(cursor, input, contexts, row);
}

}
