// The line path, for single-layer images of one plane: our own decoder
// holds a few rows instead of the whole image, and takes fax streams whose
// header announces more rows than could ever be held.
//
// Its result must be exactly the full decoder's. Whatever goes wrong or
// looks unusual (the decoder unsure or failing, a byte after the end of
// the image, a failed write, a height other than announced) it gives back:
// the output taken back, the input read again from its first byte by the
// full decoder's run, whose output, messages and status are then the
// result. Only for a stream of unknown length that run cannot hold at all
// is our decoder's own outcome final.
#include "conversion/decode/line_path.h"
#include "conversion/decode/paths.h"
#include "conversion/library/decoder_model.h"
#include "conversion/plane_decoder/plane_decoder.h"
#include "conversion/writers/writers.h"

#include <new>

namespace {

struct line_run {
    run_context& run;
    bih header;
    bool final_outcome = false; // no full decoder to give the image back to
    bool streaming = false;     // rows go out as they come; else they are kept
    std::uint64_t pixel_limit = 0;
    std::size_t row_size = 0;

    image_encoder encoder {};
    growing_bytes kept_rows {}; // rows kept until the height is known
    std::uint32_t rows_done = 0;

    bool write_failed = false;
    bool out_of_memory = false;
    bool over_limit = false;

    line_run(run_context& context, const bih& h) : run(context), header(h) {}
};

bool take_row(void* owner, const unsigned char* row, std::uint32_t)
{
    auto& line = *static_cast<line_run*>(owner);
    ++line.rows_done;
    if (line.streaming) {
        line.write_failed = !encoder_put_bitmap_row(line.encoder, row);
        return !line.write_failed;
    }
    if (!within_pixel_limit(line.pixel_limit, line.header.width, line.rows_done)) {
        line.over_limit = true;
        return false;
    }
    line.out_of_memory = !append_bytes(line.kept_rows, line.run.ledger, row, line.row_size);
    return !line.out_of_memory;
}

// Whether anything follows the image: the rest of the window, or more
// input.
bool bytes_follow(byte_feed& feed)
{
    return feed.next != feed.end || refill_from_input(feed);
}

// The outcome of a stream whose verdict is final, when it did not decode.
outcome end_final(const line_run& line, int result)
{
    if (line.run.input.failed)
        return refused(failure_kind::read_error, static_cast<std::uint64_t>(line.run.input.error));
    if (line.over_limit)
        return refused(failure_kind::too_many_pixels, line.pixel_limit);
    if (line.out_of_memory || line.run.input.out_of_room)
        return no_memory();
    return refused(failure_kind::decoder, static_cast<std::uint64_t>(result));
}

// The kept rows, now that the height is known, as an image known good.
outcome write_kept(line_run& line, std::uint32_t height)
{
    run_context& run = line.run;
    announce(run.output, 1);
    outcome begun = begin_image(run.output, line.encoder, false, line.header.width, height, 1);
    if (begun.result != verdict::done)
        return begun;
    const unsigned char* kept = line.kept_rows.room.data;
    for (std::uint32_t y = 0; y < height; ++y)
        if (!encoder_put_bitmap_row(line.encoder, kept + std::size_t {y} * line.row_size))
            return write_failure(run.output, line.encoder);
    return encoder_finish(line.encoder) ? done() : write_failure(run.output, line.encoder);
}

}

bool line_path_takes(const bih& header, const run_settings& settings)
{
    return header.planes == 1 && plane_decoder_takes(header) && settings.selected_plane <= 0;
}

outcome run_line_path(run_context& run, const bih& header)
{
    line_run line(run, header);
    line.row_size = row_bytes(header.width);
    const bool variable_length = (header.options & JBG_VLENGTH) != 0;

    // Whether the full decoder's run could hold the image, by its own
    // check; it never takes a height of 0xFFFFFFFF (unimplemented). A
    // header it cannot hold, or finds over the pixel limit, is its to
    // judge in its own words, unless it is a stream of unknown length.
    std::size_t reference_need = full_decoder_need(header, run.settings, run.output.form.format);
    bool reference_holds = header.height != 0xffffffffUL && decoder_might_take(header) &&
                           reference_need != SIZE_MAX && ledger_fits(run.ledger, reference_need);
    line.final_outcome = variable_length && !reference_holds;
    if (!line.final_outcome &&
        (!reference_holds ||
         !within_pixel_limit(pixel_limit(run.settings, false), header.width, header.height)))
        return give_back();
    // The height of a stream of variable length is known only at its end:
    // its rows are kept for the header, up to the pixel limit.
    line.streaming = !variable_length;
    line.pixel_limit = pixel_limit(run.settings, true);
    // A row wider than the limit allows would pass it the moment it came.
    if (line.final_outcome && !within_pixel_limit(line.pixel_limit, header.width, 1)) {
        line.over_limit = true;
        return end_final(line, JBG_EINVAL);
    }
    // Bytes read from a pipe are kept for the full decoder's run, and only
    // while they leave it room for what it needs itself.
    if (!line.final_outcome && !run.input.seekable &&
        !input_keep(run.input, run.ledger, reference_need))
        return give_back();

    std::size_t buffer_bytes = plane_decoder_buffer_bytes(header);
    charged_buffer rows;
    if (buffer_bytes != SIZE_MAX)
        rows = charge_buffer(run.ledger, buffer_bytes);
    if (rows.data == nullptr)
        return line.final_outcome ? no_memory() : give_back();
    if (line.streaming) {
        // The rows go out as they come; where the output cannot take them
        // back they are held, their room taken at once where the format
        // tells its size ahead.
        if (begin_image(run.output, line.encoder, true, header.width, header.height, 1).result !=
            verdict::done)
            return give_back();
    }

    // The decoder's state, its context words among them, is a few KiB:
    // charged like its rows, and kept off the stack.
    charged_buffer state;
    auto* state_room = charged_array<plane_decoder>(state, run.ledger, 1);
    if (state_room == nullptr)
        return line.final_outcome ? no_memory() : give_back();
    plane_decoder& decoder = *new (state_room) plane_decoder;
    plane_decoder_start(decoder, header, rows.data, take_row, &line);
    decoder.rows_kept = !line.streaming;
    byte_feed feed = feed_after_input_header(run);
    int result = plane_decoder_run(decoder, feed);
    const std::uint32_t height = plane_decoder_height(decoder);
    // Kept rows past a lower NEWLEN are dropped (write_kept writes height).
    bool complete = result == JBG_EOK &&
                    (line.streaming ? line.rows_done == height : line.rows_done >= height) &&
                    (variable_length || height == header.height);
    if (complete && bytes_follow(feed))
        result = JBG_EINVAL; // as the full decoder says of trailing garbage
    complete = complete && result == JBG_EOK && !run.input.failed && !run.input.out_of_room;

    if (!line.final_outcome) {
        if (!complete || (line.streaming && !encoder_finish(line.encoder)))
            return give_back();
        if (!line.streaming)
            return write_kept(line, height);
        announce(run.output, 1);
        return done();
    }
    if (!complete)
        return end_final(line, result == JBG_EOK || result == plane_decoder_stopped ? JBG_EINVAL
                                                                                    : result);
    return write_kept(line, height);
}
