#include "conversion/decode/layers_path.h"
#include "conversion/decode/line_path.h"
#include "conversion/decode/paths.h"
#include "conversion/decode/planes_path.h"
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
    if (header == nullptr)
        return path_kind::full_decoder;
    if (line_path_takes(*header, settings))
        return path_kind::line;
    if (layers_path_takes(*header, settings))
        return path_kind::layers;
    if (planes_path_takes(*header, settings))
        return path_kind::planes;
    return path_kind::full_decoder;
}

bool refill_from_input(byte_feed& feed)
{
    auto& run = *static_cast<run_context*>(feed.owner);
    std::size_t got = input_read(run.input, run.ledger, run.block);
    feed.next = run.block;
    feed.end = run.block + got;
    return got > 0;
}

byte_feed feed_after_input_header(run_context& run)
{
    byte_feed feed;
    feed.refill = refill_from_input;
    feed.owner = &run;
    refill_from_input(feed);
    feed.next += bih_size;
    return feed;
}

std::uint64_t pixel_limit(const run_settings& settings, bool unknown_length)
{
    if (settings.max_pixels_given)
        return settings.max_pixels;
    return unknown_length ? default_unknown_length_pixels : 0;
}

bool within_pixel_limit(std::uint64_t limit, std::uint64_t width, std::uint64_t height)
{
    std::uint64_t pixels;
    return limit == 0 || (!__builtin_mul_overflow(width, height, &pixels) && pixels <= limit);
}
