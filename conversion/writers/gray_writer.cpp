// Several planes as one gray image. The decoder merges each pixel's plane
// bits into B = ceil(P / 8) bytes, most significant byte first, so a
// pixel's sample is its bytes read as one big-endian number; planes
// decoded apart are merged here into the same values.
#include "conversion/header/bih.h"
#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"
#include "conversion/writers/writers.h"

#include <cstring>

namespace {

// The merged image as the decoder's collector fills it: merged_offset is
// where the next byte goes.
struct merge_target {
    unsigned char* image = nullptr;
    std::size_t merged_offset = 0;
};

// The decoder's collector: appends each piece of the merged image it hands
// over at the target's merged_offset.
void gather_pixel_bytes(unsigned char* start, std::size_t len, void* target)
{
    auto& merged = *static_cast<merge_target*>(target);
    std::memcpy(merged.image + merged.merged_offset, start, len);
    merged.merged_offset += len;
}


// The rows are charged zeroed, so only the sample component is ever set.
gray_pixel* gray_row(charged_buffer& buffer, memory_ledger& ledger, unsigned long width)
{
    gray_pixel* row = charged_array<gray_pixel>(buffer, ledger, width == 0 ? 1 : width);
    if (row != nullptr)
        std::memset(row, 0, buffer.size);
    return row;
}

}

std::size_t gray_writer_bytes(unsigned long width, unsigned long height, int planes,
                              bool merged_image)
{
    std::size_t row = size_times(width == 0 ? 1 : width, sizeof(gray_pixel));
    if (!merged_image)
        return row;
    std::size_t merged = size_times(size_times(width, height), static_cast<std::size_t>((planes + 7) / 8));
    return merged == SIZE_MAX || row == SIZE_MAX ? SIZE_MAX : merged + row;
}

outcome write_gray(output_target& out, const jbg_dec_state& state, int use_gray_code,
                   unsigned long width, unsigned long height)
{
    const int planes = jbg_dec_getplanes(&state);
    if (planes > gray_max_planes)
        return too_many_planes(out, planes);
    announce(out, planes);
    memory_ledger& ledger = *out.ledger;
    const std::size_t bytes_per_pixel = static_cast<std::size_t>((planes + 7) / 8);
    std::size_t merged_bytes = size_times(size_times(width, height), bytes_per_pixel);
    held_image image {static_cast<unsigned>(state.d), static_cast<unsigned>(planes),
                      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    // The merge's own buffers live only while it runs, beside the merged
    // image and the row.
    const std::size_t merging = merge_bytes(image);
    if (merged_bytes == SIZE_MAX)
        return no_memory();
    charged_buffer merged = charge_buffer(ledger, merged_bytes);
    charged_buffer row_buffer;
    gray_pixel* row = merged.data != nullptr ? gray_row(row_buffer, ledger, width) : nullptr;
    if (row == nullptr || !ledger_charge(ledger, merging))
        return no_memory();
    merge_target target {merged.data, 0};
    jbg_dec_merge_planes(&state, use_gray_code, gather_pixel_bytes, &target);
    ledger_release(ledger, merging);

    image_encoder encoder;
    outcome begun = begin_image(out, encoder, false, width, height, planes);
    if (begun.result != verdict::done)
        return begun;
    const std::size_t stride = width * bytes_per_pixel;
    for (unsigned long y = 0; y < height; ++y) {
        const unsigned char* pixels = merged.data + y * stride;
        if (bytes_per_pixel == 1)
            for (unsigned long x = 0; x < width; ++x)
                row[x].b = pixels[x];
        else
            for (unsigned long x = 0; x < width; ++x)
                row[x].b = static_cast<std::uint32_t>(pixels[2 * x]) << 8 | pixels[2 * x + 1];
        if (!encoder_put_gray_row(encoder, row))
            return write_failure(out, encoder);
    }
    return encoder_finish(encoder) ? done() : write_failure(out, encoder);
}
