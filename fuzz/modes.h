// The fuzz modes: the first byte of a fuzz input, taken modulo 16, picks
// the command line that the rest of the input is converted with. The same
// table replays the kept regression inputs in tests/regressions/.
#ifndef UNJBIG_FUZZ_MODES_H
#define UNJBIG_FUZZ_MODES_H

constexpr int fuzz_mode_count = 16;
constexpr int fuzz_mode_max_arguments = 8;

// Each line ends at its first null pointer. The image comes on standard
// input ("-") and goes to /dev/null; -d reports on standard input.
constexpr const char* fuzz_modes[fuzz_mode_count][fuzz_mode_max_arguments] = {
    {"-", "/dev/null"},                                  // plain conversion
    {"-d", "--", "-"},                                   // header report
    {"-p", "0", "-", "/dev/null"},                       // one plane as PBM
    {"-p", "1", "-", "/dev/null"},
    {"-p", "2", "-", "/dev/null"},
    {"-p", "8", "-", "/dev/null"},                       // a plane past the first byte
    {"-b", "-", "/dev/null"},                            // planes as binary digits
    {"-x", "1", "-y", "1", "-", "/dev/null"},            // lowest layer only
    {"-x", "16", "-y", "16", "-", "/dev/null"},
    {"-x", "100", "-", "/dev/null"},                     // width limit alone
    {"-y", "50", "-", "/dev/null"},                      // height limit alone
    {"-b", "-x", "32", "-y", "32", "-", "/dev/null"},    // gray at a lower layer
    {"-p", "1", "-x", "8", "-y", "8", "-", "/dev/null"},
    {"-x", "0", "-y", "0", "-", "/dev/null"},
    {"-p", "0", "-x", "64", "-y", "64", "-", "/dev/null"},
    {"-p", "-1", "-x", "3", "-y", "5", "-", "/dev/null"},
};

#endif
