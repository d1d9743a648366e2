/*
 * Prints the fields of a JBIG image header as text on standard output, decoding no image data. One
 * read takes the fixed-size header from the stream, read_bih turns it into fields, and the flag
 * bytes are also spelled out by name. No status is returned: a failed write shows only in stdout's
 * state, which open_files checks afterwards through close_standard_output.
 */
#include "cli/header_report.h"

#include "conversion/header/bih.h"

#include <cstdint>

namespace {

// An unset bit gives an empty string, so its %s prints nothing; each name brings its own leading
// space.
const char* flag_name(unsigned flags, unsigned bit, const char* name)
{
    return (flags & bit) != 0 ? name : "";
}

}

void print_header_report(std::FILE* input)
{
    unsigned char bytes[bih_size];
    std::size_t got = std::fread(bytes, 1, bih_size, input);
    // A read error also ends up here, reported as a short file. Past this point all of bytes is
    // filled, as read_bih needs.
    if (got < bih_size) {
        std::printf("Input file is %d < 20 bytes long and does therefore not "
                    "contain an intact BIE header!\n",
                    static_cast<int>(got));
        return;
    }
    bih header = read_bih(bytes);
    std::printf("Decomposition of BIH:\n\n  DL = %d\n  D  = %d\n  P  = %d\n"
                "  -  = %d\n  XD = %lu\n  YD = %lu\n  L0 = %lu\n  MX = %d\n"
                "  MY = %d\n",
                static_cast<int>(header.lowest_layer), static_cast<int>(header.highest_layer),
                static_cast<int>(header.planes), static_cast<int>(header.reserved),
                static_cast<unsigned long>(header.width), static_cast<unsigned long>(header.height),
                static_cast<unsigned long>(header.stripe_rows),
                static_cast<int>(header.max_x_offset), static_cast<int>(header.max_y_offset));
    unsigned order = header.order;
    unsigned options = header.options;
    // The number shows the exact bits; " other" appears once however many reserved bits are set.
    std::printf("  order   = %d %s%s%s%s%s\n", static_cast<int>(order),
                flag_name(order, JBG_HITOLO, " HITOLO"),
                flag_name(order, JBG_SEQ, " SEQ"),
                flag_name(order, JBG_ILEAVE, " ILEAVE"),
                flag_name(order, JBG_SMID, " SMID"),
                flag_name(order, reserved_order_bits, " other"));
    std::printf("  options = %d %s%s%s%s%s%s%s%s\n", static_cast<int>(options),
                flag_name(options, JBG_LRLTWO, " LRLTWO"),
                flag_name(options, JBG_VLENGTH, " VLENGTH"),
                flag_name(options, JBG_TPDON, " TPDON"),
                flag_name(options, JBG_TPBON, " TPBON"),
                flag_name(options, JBG_DPON, " DPON"),
                flag_name(options, JBG_DPPRIV, " DPPRIV"),
                flag_name(options, JBG_DPLAST, " DPLAST"),
                flag_name(options, reserved_option_bits, " other"));
    // The layers as D - DL, negative when DL exceeds D.
    std::printf("\n  %lu stripes, %d layers, %d planes\n\n",
                static_cast<unsigned long>(stripe_count(header)),
                static_cast<int>(header.highest_layer) - static_cast<int>(header.lowest_layer),
                static_cast<int>(header.planes));
}
