// The -d report: the fields of the 20-byte header, printed as found.
#include "converter.h"

#include <cstdint>
#include <cstdio>

namespace {

// Tests a mask, not necessarily a single bit: 0xf0 yields its name once if at least one of the
// four high bits is set. The names carry their own leading space, so an absent flag, printed as an
// empty string, leaves no gap.
const char* flag_name(unsigned flags, unsigned bit, const char* name)
{
    return (flags & bit) != 0 ? name : "";
}

// Stripes at the lowest resolution: ceil(ceil(yd / 2^d) / l0). The header
// is hostile input, so a shift of 32 or more and a zero l0 are answered
// here rather than left to undefined arithmetic.
std::uint32_t stripe_count(std::uint32_t yd, unsigned d, std::uint32_t l0)
{
    std::uint32_t height;
    // The divisor 2^d then exceeds every 32-bit yd, so the rounded-up quotient is 1, or 0 for no
    // rows. Below 32 the remainder is tested separately, because adding 2^d - 1 to yd first could
    // wrap for heights near 0xFFFFFFFF.
    if (d >= 32)
        height = yd != 0 ? 1 : 0;
    else
        height = (yd >> d) + ((yd & ((std::uint32_t{1} << d) - 1)) != 0 ? 1 : 0);
    if (l0 == 0)
        return 0;
    // With yd = 1000, d = 3 and l0 = 50, height is 125, which gives 2 full stripes and a remainder
    // of 25, so 3.
    return height / l0 + (height % l0 != 0 ? 1 : 0);
}

}

void print_header_report(std::FILE* input)
{
    unsigned char header[header_size];
    std::size_t got = std::fread(header, 1, header_size, input);
    // An empty input or a read error ends here too; past this point all of header is set.
    if (got < header_size) {
        std::printf("Input file is %d < 20 bytes long and does therefore not "
                    "contain an intact BIE header!\n",
                    static_cast<int>(got));
        return;
    }

    int dl = header[0];
    int d = header[1];
    int planes = header[2];
    std::uint32_t xd = header_field(header + 4);
    std::uint32_t yd = header_field(header + 8);
    std::uint32_t l0 = header_field(header + 12);
    unsigned order = header[18];
    unsigned options = header[19];

    std::printf("Decomposition of BIH:\n\n  DL = %d\n  D  = %d\n  P  = %d\n"
                "  -  = %d\n  XD = %lu\n  YD = %lu\n  L0 = %lu\n  MX = %d\n"
                "  MY = %d\n",
                dl, d, planes, static_cast<int>(header[3]),
                static_cast<unsigned long>(xd), static_cast<unsigned long>(yd),
                static_cast<unsigned long>(l0), static_cast<int>(header[16]),
                static_cast<int>(header[17]));
    // The five masks together cover the whole byte, so no set bit goes unreported: order 3 prints
    // ILEAVE and SMID.
    std::printf("  order   = %d %s%s%s%s%s\n", static_cast<int>(order),
                flag_name(order, 0x08, " HITOLO"),
                flag_name(order, 0x04, " SEQ"),
                flag_name(order, 0x02, " ILEAVE"),
                flag_name(order, 0x01, " SMID"),
                flag_name(order, 0xf0, " other"));
    std::printf("  options = %d %s%s%s%s%s%s%s%s\n", static_cast<int>(options),
                flag_name(options, 0x40, " LRLTWO"),
                flag_name(options, 0x20, " VLENGTH"),
                flag_name(options, 0x10, " TPDON"),
                flag_name(options, 0x08, " TPBON"),
                flag_name(options, 0x04, " DPON"),
                flag_name(options, 0x02, " DPPRIV"),
                flag_name(options, 0x01, " DPLAST"),
                flag_name(options, 0x80, " other"));
    // The layer difference is signed and printed unchecked, so a header with DL above D shows a
    // negative number.
    std::printf("\n  %lu stripes, %d layers, %d planes\n\n",
                static_cast<unsigned long>(stripe_count(yd, static_cast<unsigned>(d), l0)),
                d - dl, planes);
}
