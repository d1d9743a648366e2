// The full decoder's run: the whole input fed to JBIG-KIT's decoder in
// blocks, the outcome checked, the image handed to a writer. Every image
// can take this path, and whatever the faster paths do must come out
// exactly as it would here.
#include "conversion/decode/paths.h"
#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"
#include "conversion/writers/writers.h"

#include <algorithm>
#include <cstring>

namespace {

// The decoder's state and what the ledger holds for its allocations.
struct full_run {
    run_context& run;
    jbg_dec_state state {};
    std::size_t charged = 0;      // for the decoder's allocations
    std::size_t settles_to = 0;   // after a continuation: what it then holds
    bool unknown_length = false;  // the first header has VLENGTH

    explicit full_run(run_context& context) : run(context)
    {
        jbg_dec_init(&state);
        jbg_dec_maxsize(&state, run.settings.max_width, run.settings.max_height);
    }
    ~full_run()
    {
        jbg_dec_free(&state);
        ledger_release(run.ledger, charged);
    }
    full_run(const full_run&) = delete;
    full_run& operator=(const full_run&) = delete;
};

// What the writer, the encoder and the output will hold beside the
// decoder for the image of header: for a gray image the merged image and a
// row, at the size the limits let the decoder reach. Judged with the
// header, so that an image that cannot be written is refused before it is
// decoded.
std::size_t writer_bytes(const bih& header, const run_settings& settings, image_format format)
{
    bool gray = header.planes > 1 && header.planes <= gray_max_planes &&
                settings.selected_plane < 0;
    image_size size = decoded_size(header, settings.max_width, settings.max_height);
    std::size_t bytes = size_plus(output_buffer_bytes,
                                  encoder_memory_bytes(format, size.width, size.height,
                                                       gray ? static_cast<int>(header.planes) : 1));
    if (!gray)
        return bytes;
    return size_plus(bytes, gray_writer_bytes(size.width, size.height,
                                              static_cast<int>(header.planes), true));
}

// What the decoder holds for an image of header: its planes and state,
// and the working form of a private DP table.
std::size_t held_bytes(const bih& header)
{
    return size_plus(decoder_bytes(header), has_private_dp_table(header) ? dp_table_bytes() : 0);
}

// Before the decoder sees a header it might take: the pixel limit, then
// room for what it allocates and what the writer will need. A header it
// certainly refuses is left to it: its own message says more.
outcome check_header(full_run& f, const unsigned char* bytes, bool first)
{
    bih header = read_bih(bytes);
    std::size_t need;
    if (first) {
        if (!decoder_might_take(header))
            return done();
        f.unknown_length = (header.options & JBG_VLENGTH) != 0;
        need = held_bytes(header);
    } else {
        held_image held {static_cast<unsigned>(f.state.d), static_cast<unsigned>(f.state.planes),
                         static_cast<std::uint32_t>(f.state.xd),
                         static_cast<std::uint32_t>(f.state.yd)};
        if (!decoder_might_continue(held, header))
            return done();
        // The new blocks exist beside the old ones for a moment; then the
        // decoder holds what a first header of the continuation takes.
        need = size_plus(continuation_bytes(held, header),
                    has_private_dp_table(header) ? dp_table_bytes() : 0);
        f.settles_to = held_bytes(header);
    }
    std::uint64_t limit = pixel_limit(f.run.settings, false);
    if ((header.options & JBG_VLENGTH) == 0 &&
        !within_pixel_limit(limit, header.width, header.height))
        return refused(failure_kind::too_many_pixels, limit);
    if (need == SIZE_MAX || !ledger_fits(f.run.ledger, size_plus(need, writer_bytes(header, f.run.settings, f.run.output.form.format))) ||
        !ledger_charge(f.run.ledger, need))
        return no_memory();
    f.charged += need;
    return done();
}

// Once the decoder has taken a continuation, the ledger holds what it
// holds now, the old planes gone.
void settle(full_run& f)
{
    if (f.settles_to == 0 || f.settles_to > f.charged)
        return;
    ledger_release(f.run.ledger, f.charged - f.settles_to);
    f.charged = f.settles_to;
    f.settles_to = 0;
}

bool continuing(int result)
{
    return result == JBG_EAGAIN || result == JBG_EOK;
}

// Hands bytes to the decoder until it has taken them all, or returns
// anything but JBG_EOK or JBG_EAGAIN, or completes an image.
int hand_over(jbg_dec_state& state, unsigned char* bytes, std::size_t count)
{
    int result = JBG_EAGAIN;
    while (count > 0) {
        std::size_t consumed = 0;
        result = jbg_dec_in(&state, bytes, count, &consumed);
        if (!continuing(result))
            break;
        // A decoder that takes nothing would be handed the same bytes
        // forever; such input cannot be decoded.
        if (consumed == 0)
            return -1;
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
outcome feed_decoder(full_run& f, int& result)
{
    result = JBG_EAGAIN;
    unsigned char header[bih_size];
    std::size_t header_held = 0;
    bool awaiting_header = true;
    bool first_header = true;
    do {
        std::size_t remaining = input_read(f.run.input, f.run.ledger, f.run.block);
        if (remaining == 0)
            break;
        unsigned char* cursor = f.run.block;
        while (remaining > 0 && continuing(result)) {
            std::size_t taken = remaining;
            if (awaiting_header) {
                taken = std::min(bih_size - header_held, remaining);
                std::memcpy(header + header_held, cursor, taken);
                header_held += taken;
                if (header_held == bih_size) {
                    outcome checked = check_header(f, header, first_header);
                    if (checked.result != verdict::done)
                        return checked;
                    first_header = false;
                    awaiting_header = false;
                    header_held = 0;
                    result = hand_over(f.state, header, bih_size);
                    settle(f);
                }
            } else {
                std::size_t consumed = 0;
                result = jbg_dec_in(&f.state, cursor, remaining, &consumed);
                if (continuing(result) && consumed == 0)
                    result = -1;
                taken = consumed;
            }
            if (result == -1)
                return refused(failure_kind::decoder, JBG_EINVAL);
            if (result == JBG_EOK)
                awaiting_header = true;
            cursor += taken;
            remaining -= taken;
        }
    } while (continuing(result));
    // A header cut short by the end of the input: the decoder judges it.
    if (header_held > 0 && continuing(result)) {
        result = hand_over(f.state, header, header_held);
        if (result == -1)
            return refused(failure_kind::decoder, JBG_EINVAL);
    }
    return done();
}

}

std::size_t full_decoder_need(const bih& header, const run_settings& settings,
                              image_format format)
{
    return size_plus(held_bytes(header), writer_bytes(header, settings, format));
}

outcome run_full_decoder(run_context& run)
{
    full_run f(run);
    int result = JBG_EAGAIN;
    outcome fed = feed_decoder(f, result);
    if (fed.result != verdict::done)
        return fed;
    if (run.input.failed)
        return refused(failure_kind::read_error, static_cast<std::uint64_t>(run.input.error));
    if (result != JBG_EOK && result != JBG_EOK_INTR)
        return refused(failure_kind::decoder, static_cast<std::uint64_t>(result));
    int planes = jbg_dec_getplanes(&f.state);
    if (run.settings.selected_plane >= 0 && planes <= run.settings.selected_plane)
        return refused(failure_kind::missing_plane, static_cast<std::uint64_t>(planes));

    unsigned long width = jbg_dec_getwidth(&f.state);
    unsigned long height = jbg_dec_getheight(&f.state);
    // A stream of unknown length shows its size only now.
    std::uint64_t limit = pixel_limit(run.settings, true);
    if (f.unknown_length && !within_pixel_limit(limit, width, height))
        return refused(failure_kind::too_many_pixels, limit);
    int plane = planes == 1 ? 0 : run.settings.selected_plane;
    if (plane >= 0)
        return write_bilevel(run.output, jbg_dec_getimage(&f.state, plane), width, height);
    return write_gray(run.output, f.state, run.settings.use_gray_code, width, height);
}
