// The run through the full decoder: feed it the whole input in fixed
// blocks, check the outcome, and hand the image to one of the writers.
// Every image can take this path, and whatever the line path does must
// come out exactly as it would here.
#include "converter.h"
#include "raster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

[[noreturn]] void input_problem(const char* input_name, int result)
{
    raster_fatal("Problem with input file '%s': %s\n", input_name,
                 jbg_strerror(result));
}

// The next block: what the line path kept, in the blocks it read them,
// then the rest of the input.
std::size_t read_block_from(input_replay& replay, unsigned char* read_block,
                            std::FILE* input)
{
    if (replay.next < replay.kept.size()) {
        std::size_t n = std::min(read_block_size, replay.kept.size() - replay.next);
        std::memcpy(read_block, replay.kept.data() + replay.next, n);
        replay.next += n;
        return n;
    }
    std::size_t got = std::fread(read_block, 1, read_block_size, input);
    raster_progress(input, got);
    return got;
}

// Hands bytes to the decoder until it has taken them all or returns
// anything but JBG_EOK or JBG_EAGAIN; returns its last result.
int hand_over(jbg_dec_state* state, unsigned char* bytes, std::size_t count,
              const char* input_name)
{
    int result = JBG_EAGAIN;
    while (count > 0) {
        std::size_t consumed = 0;
        result = jbg_dec_in(state, bytes, count, &consumed);
        if (result != JBG_EAGAIN && result != JBG_EOK)
            break;
        // A decoder that takes nothing would be handed the same bytes
        // forever; such input cannot be decoded.
        if (consumed == 0)
            input_problem(input_name, JBG_EINVAL);
        bytes += consumed;
        count -= consumed;
        if (result == JBG_EOK)
            break;
    }
    return result;
}

// Hands the whole input to the decoder. Bytes after the end of the image
// still reach it; any result but JBG_EOK or JBG_EAGAIN stops reading.
//
// The decoder allocates its planes when the 20th byte of a header arrives,
// and after a finished image (JBG_EOK) it takes the next bytes as a new
// header, which may continue the image with larger layers. So each header
// is gathered whole and checked before the decoder sees any of it.
int feed_decoder(jbg_dec_state* state, unsigned char* read_block,
                 const run_settings& settings, input_replay& replay)
{
    int result = JBG_EAGAIN;
    unsigned char header[header_size];
    std::size_t header_held = 0;
    bool awaiting_header = true;
    bool first_header = true;
    auto continuing = [&result] { return result == JBG_EAGAIN || result == JBG_EOK; };
    do {
        std::size_t remaining = read_block_from(replay, read_block, settings.input);
        if (remaining == 0)
            break;
        unsigned char* cursor = read_block;
        while (remaining > 0 && continuing()) {
            std::size_t taken = remaining;
            if (awaiting_header) {
                taken = std::min(header_size - header_held, remaining);
                std::memcpy(header + header_held, cursor, taken);
                header_held += taken;
                if (header_held == header_size) {
                    if (first_header)
                        check_memory_for_header(header, settings, settings.input_name);
                    else
                        check_memory_for_continuation(state, header, settings,
                                                      settings.input_name);
                    first_header = false;
                    awaiting_header = false;
                    header_held = 0;
                    result = hand_over(state, header, header_size, settings.input_name);
                }
            } else {
                std::size_t consumed = 0;
                result = jbg_dec_in(state, cursor, remaining, &consumed);
                if (continuing() && consumed == 0)
                    input_problem(settings.input_name, JBG_EINVAL);
                taken = consumed;
            }
            if (result == JBG_EOK)
                awaiting_header = true;
            cursor += taken;
            remaining -= taken;
        }
    } while (continuing());
    // A header cut short by the end of the input: the decoder judges it.
    if (header_held > 0 && continuing())
        result = hand_over(state, header, header_held, settings.input_name);
    return result;
}

}

void convert_with_full_decoder(const run_settings& settings,
                               unsigned char* read_block, input_replay& replay)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, settings.max_width, settings.max_height);
    int result = feed_decoder(&state, read_block, settings, replay);

    if (std::ferror(settings.input) != 0)
        raster_fatal("Problem while reading input file '%s", settings.input_name);
    if (result != JBG_EOK && result != JBG_EOK_INTR)
        input_problem(settings.input_name, result);
    int planes = jbg_dec_getplanes(&state);
    if (settings.selected_plane >= 0 && planes <= settings.selected_plane)
        raster_fatal("Image has only %d planes!\n", planes);

    unsigned long width = jbg_dec_getwidth(&state);
    unsigned long height = jbg_dec_getheight(&state);
    unsigned long maxval = raster_maxval_for_bits(planes);
    int bytes_per_pixel = (planes + 7) / 8;
    int plane = planes == 1 ? 0 : settings.selected_plane;
    if (plane >= 0)
        write_bilevel(&state, plane, width, height, settings.output);
    else
        write_gray(&state, settings.use_gray_code, width, height, maxval,
                   bytes_per_pixel, settings.input_name, settings.output);

    // The output is closed before the decoder is released, as ever.
    raster_close(settings.output);
    jbg_dec_free(&state);
}
