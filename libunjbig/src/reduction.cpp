// SPDX-License-Identifier: MIT
// The tests' view of the reduction and the default table: apart from
// prediction_tables.cpp, so that the tool, which needs only the lookup,
// holds neither.
#include "reduction.h"

namespace unjbig_lib {

bool reduced_pixel(unsigned index)
{
    return reduction::reduced(index & 0xfff);
}

dp_table derive_default_dp_table()
{
    return reduction::derive_dp_table();
}

}
