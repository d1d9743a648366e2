/*
 * Settles from the first header and the settings which decoding path an image takes, and how many
 * pixels it may have.
 */
#include "conversion/decode/paths.h"
#include "conversion/library/decoder_model.h"

const char* path_name(path_kind path)
{
    switch (path) {
    case path_kind::line:
        return "line";
    case path_kind::layers:
        return "layers";
    case path_kind::planes:
        return "planes";
    case path_kind::full_decoder:
        break;
    }
    return "full decoder";
}

path_kind choose_path(const bih* header, const run_settings& settings)
{
    // A plane the image lacks is refused only after decoding: left to the
    // full decoder's message.
    if (header == nullptr || !library_path_takes(*header) ||
        settings.selected_plane >= static_cast<int>(header->planes))
        return path_kind::full_decoder;
    if (header->planes > 1)
        return path_kind::planes;
    return header->highest_layer > 0 ? path_kind::layers : path_kind::line;
}

std::uint64_t pixel_limit(const run_settings& settings, bool unknown_length)
{
    // A limit given as 0 counts as given, so it lifts the default for unknown lengths too.
    if (settings.max_pixels_given)
        return settings.max_pixels;
    return unknown_length ? default_unknown_length_pixels : 0;
}

bool within_pixel_limit(std::uint64_t limit, std::uint64_t width, std::uint64_t height)
{
    std::uint64_t pixels;
    // The product is compared only when it fits 64 bits; one that overflows is over any limit but
    // 0. With a limit of 100, 10 x 10 passes and 10 x 11 does not.
    return limit == 0 || (!__builtin_mul_overflow(width, height, &pixels) && pixels <= limit);
}
