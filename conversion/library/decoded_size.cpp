/*
 * Walks from the highest layer down and returns the first size within both limits; the lowest
 * layer is the answer even when it exceeds them.
 */
#include "conversion/library/decoder_model.h"

image_size decoded_size(const bih& header, unsigned long max_width, unsigned long max_height)
{
    image_size size {header.width, header.height};
    // With these reversed, the unsigned shift count in the last return would wrap around.
    if (header.lowest_layer > header.highest_layer)
        return size;
    unsigned highest = header.highest_layer;
    for (unsigned layer = highest; layer > header.lowest_layer; --layer) {
        std::uint32_t w = halved(header.width, highest - layer);
        std::uint32_t h = halved(header.height, highest - layer);
        if ((max_width == 0 || w <= max_width) && (max_height == 0 || h <= max_height))
            return {w, h};
    }
    return {halved(header.width, highest - header.lowest_layer),
            halved(header.height, highest - header.lowest_layer)};
}
