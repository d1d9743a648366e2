// SPDX-License-Identifier: MIT
#include "prediction_tables.h"

#include "reduction.h"

namespace unjbig_lib {

namespace {

// Where an entry of a table as sent stands in the lookup: each group of
// pixels of the lookup's index (see prediction_index) with its bits in
// the reverse order. Groups from bit 0, per phase.
constexpr unsigned group_sizes[4][5] = {{2, 2, 3, 1, 0}, {2, 2, 3, 2, 0}, {2, 2, 3, 3, 1},
                                        {2, 2, 3, 3, 2}};

constexpr unsigned sent_index(unsigned phase, unsigned index)
{
    unsigned sent = 0;
    unsigned at = 0;
    for (unsigned size : group_sizes[phase]) {
        for (unsigned b = 0; b < size; ++b)
            sent |= ((index >> (at + b)) & 1) << (at + size - 1 - b);
        at += size;
    }
    return sent;
}

// Each entry of the table as sent, written wherever the lookup holds it
// (the reversal of the groups undoes itself): once, or again for the
// pixels a phase does not look at. (Made once at compile time; the
// compilers' budgets for that are small.)
constexpr dp_lookup lay_out(const dp_table& table)
{
    dp_lookup lookup {};
    for (unsigned phase = 0; phase < 4; ++phase) {
        bool odd = phase >= 2;
        std::size_t end = phase < 3 ? dp_phase_offset[phase + 1] : dp_table_entries;
        unsigned own_at = odd ? 10 : 7;
        for (std::size_t e = dp_phase_offset[phase]; e < end; ++e) {
            unsigned index = sent_index(phase, static_cast<unsigned>(e - dp_phase_offset[phase]));
            unsigned own = index >> own_at;
            unsigned others = index & ((1u << own_at) - 1);
            std::uint8_t value = table.entry[e];
            for (unsigned unseen_row = 0; unseen_row < (odd ? 1u : 8u); ++unseen_row)
                for (unsigned unseen_own = 0; unseen_own < ((phase & 1) != 0 ? 1u : 2u); ++unseen_own)
                    lookup.entry[phase * dp_lookup_phase_entries +
                                 ((others | unseen_row << 7) << 2 | own | unseen_own << 1)] = value;
        }
    }
    return lookup;
}

}

constinit const dp_lookup default_dp_lookup = lay_out(reduction::derive_dp_table());

void make_dp_lookup(const dp_table& table, dp_lookup& lookup)
{
    lookup = lay_out(table);
}

void unpack_dp_table(const unsigned char* sent, dp_table& table)
{
    for (std::size_t e = 0; e < dp_table_entries; ++e)
        table.entry[e] = static_cast<std::uint8_t>((sent[e >> 2] >> (6 - 2 * (e & 3))) & 3);
}

}
