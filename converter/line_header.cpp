// Which images the line decoder takes, and the header it is shown. It
// decodes single-layer, single-plane images without vertical AT moves, and
// refuses some header bits that change nothing for such an image: the order
// bits, and the options for differential and deterministic prediction. Its
// copy of the header has those cleared, and a private DP table, of no use
// without lower layers, is skipped.
#include "converter.h"

namespace {

constexpr unsigned reserved_order_bits = 0xf0;
constexpr unsigned reserved_option_bits = 0x80;
constexpr unsigned unused_option_bits = JBG_TPDON | JBG_DPON | JBG_DPPRIV | JBG_DPLAST;

}

bool line_decoder_takes(const unsigned char* header)
{
    unsigned order = header[18];
    unsigned options = header[19];
    return header[0] == 0 && header[1] == 0 && header[2] == 1 && header[17] == 0 &&
           (order & reserved_order_bits) == 0 && (options & reserved_option_bits) == 0 &&
           !full_decoder_rejects_order(order);
}

std::size_t line_decoder_header(const unsigned char* header,
                                unsigned char* copy)
{
    for (std::size_t i = 0; i < header_size; ++i)
        copy[i] = header[i];
    unsigned options = header[19];
    copy[18] = 0;
    copy[19] = static_cast<unsigned char>(options & ~unused_option_bits);
    bool private_table = (options & JBG_DPON) != 0 && (options & JBG_DPPRIV) != 0 &&
                         (options & JBG_DPLAST) == 0;
    return private_table ? private_dp_table_size : 0;
}
