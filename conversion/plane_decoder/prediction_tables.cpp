#include "conversion/plane_decoder/prediction_tables.h"

#include "conversion/plane_decoder/reduction.h"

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

constexpr dp_lookup lay_out(const dp_table& table)
{
    dp_lookup lookup {};
    for (unsigned phase = 0; phase < 4; ++phase) {
        bool odd = phase >= 2;
        bool two_own = (phase & 1) != 0;
        for (unsigned at = 0; at < dp_lookup_phase_entries; ++at) {
            unsigned own = two_own ? at & 3 : at & 1;
            unsigned others = at >> 2;
            if (!odd)
                others &= 0x7f; // row 2j not known yet
            unsigned index = others | own << (odd ? 10 : 7);
            lookup.entry[phase * dp_lookup_phase_entries + at] =
                table.entry[dp_phase_offset[phase] + sent_index(phase, index)];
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
