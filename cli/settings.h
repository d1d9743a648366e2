// The run settings: what the command line asks of a conversion.
#ifndef UNJBIG_SETTINGS_H
#define UNJBIG_SETTINGS_H

#include <cstdint>

struct run_settings {
    unsigned long max_width = static_cast<unsigned long>(-1);  // -x
    unsigned long max_height = static_cast<unsigned long>(-1); // -y
    std::int32_t selected_plane = -1;                          // -p; negative: none
    int use_gray_code = 1;                                     // -b sets 0
    // --max-pixels: the largest image converted (0: no limit). Without
    // the option, images of known size have no limit and streams of
    // unknown length the default one.
    bool max_pixels_given = false;
    std::uint64_t max_pixels = 0;
};

// Streams of unknown length are refused beyond this many pixels unless
// --max-pixels says otherwise: a 1728-pixel fax page 155 000 rows long.
constexpr std::uint64_t default_unknown_length_pixels = std::uint64_t {1} << 28;

#endif
