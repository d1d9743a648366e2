// Which images the line path takes, and the header its decoder is shown.
#include "decode/line_path.h"
#include "library/decoder_model.h"

#include <cstring>

namespace {

constexpr unsigned unused_option_bits = JBG_TPDON | JBG_DPON | JBG_DPPRIV | JBG_DPLAST;

}

bool line_path_takes(const bih& header, const run_settings& settings)
{
    // A negative selected_plane means no plane was asked for, and 0 names the only plane there is;
    // 1 or more is not taken here.
    return header.lowest_layer == 0 && header.highest_layer == 0 && header.planes == 1 &&
           header.max_y_offset == 0 && (header.order & reserved_order_bits) == 0 &&
           (header.options & reserved_option_bits) == 0 && !decoder_rejects_order(header.order) &&
           settings.selected_plane <= 0;
}

std::size_t line_decoder_header(const unsigned char* header, unsigned char* copy)
{
    // The table size is judged from the original header: the copy loses JBG_DPPRIV, so the decoder
    // would read the table as coded data if the caller did not skip it.
    std::memcpy(copy, header, bih_size);
    copy[18] = 0;
    copy[19] = static_cast<unsigned char>(header[19] & ~unused_option_bits);
    return has_private_dp_table(read_bih(header)) ? private_dp_table_size : 0;
}

