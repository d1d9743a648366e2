// SPDX-License-Identifier: MIT
// How the rows' decisions are taken: branching on each outcome, cheap where
// outcomes are easy to foresee, or flat (selecting without a branch),
// cheap where they are close to even, as in the low planes of a
// photograph. By default each row the way the row before calls for, by
// the bits it took; the tests take every input all one way too.
#ifndef UNJBIG_LIB_ROW_FORM_H
#define UNJBIG_LIB_ROW_FORM_H

#include "arith_decoder.h"

#include <cstdint>

namespace unjbig_lib {

enum class row_form : unsigned char { by_cost, branching, flat };

inline bool row_is_flat(row_form form, bool cost_says_flat)
{
    return form == row_form::flat || (form == row_form::by_cost && cost_says_flat);
}

// A row that took more than this many thousandths of a bit a pixel is
// followed by a row of flat decisions: from about there on, the branches
// on outcomes cost more than they save (bench/planes_loop.cpp measures).
constexpr std::uint64_t flat_row_millibits_per_pixel = 500;

// Where a row's data started, to measure the bytes it took.
struct row_meter {
    const unsigned char* start;
    const unsigned char* window_end;
};

inline row_meter meter_row(const arith_cursor& cursor)
{
    return {arith_unread(cursor), cursor.end};
}

// Whether the row after one of width pixels measured from meter is to be
// flat: by the bytes the row took, when its data seems to have come from
// one window and has not ended; otherwise as before (flat). (No product
// overflows: the bytes are in memory.)
inline bool next_row_flat(const row_meter& meter, const arith_cursor& cursor, std::uint32_t width,
                          bool flat)
{
    const unsigned char* end = arith_unread(cursor);
    if (cursor.end != meter.window_end || cursor.ct < 0 || end < meter.start)
        return flat;
    auto bytes = static_cast<std::uint64_t>(end - meter.start);
    return bytes * 8000 > flat_row_millibits_per_pixel * width;
}

}

#endif
