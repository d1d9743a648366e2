// Reading PNG and TIFF files back with the libraries' own decoders: the
// independent readers every written image is checked with.
#ifndef UNJBIG_IMAGE_READERS_H
#define UNJBIG_IMAGE_READERS_H

#include <cstdint>
#include <string>
#include <vector>

// An image as a decoder read it back.
struct decoded {
    bool ok = false;
    std::string error;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    std::vector<std::uint32_t> samples; // as stored, row after row
    // PNG
    int colour_type = -1;
    int significant_bits = 0; // sBIT's gray, 0 without the chunk
    // TIFF
    int photometric = -1;
    int compression = -1;
    int predictor = -1;
    std::uint32_t rows_per_strip = 0;
};

decoded read_png(const std::vector<unsigned char>& bytes);
decoded read_tiff(const std::vector<unsigned char>& bytes);

#endif
