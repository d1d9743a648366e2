// The line path, for single-layer images of one plane: the library's line
// decoder holds three rows instead of the whole image, and takes fax
// streams whose header announces more rows than could ever be held.
//
// Its result must be exactly the full decoder's. Whatever goes wrong or
// looks unusual (a decoder error, a byte after the end of the image, a
// failed write, a height other than announced) it gives back: the output
// taken back, the input read again from its first byte by the full
// decoder's run, whose output, messages and status are then the result.
// Only for a stream of unknown length, which that run cannot hold at all,
// is the line decoder's own outcome final.
#include "library/decoder_model.h"
#include "decode/line_path.h"
#include "decode/paths.h"
#include "writers/writers.h"

#include <algorithm>
#include <cstring>

namespace {

struct line_run {
    run_context& run;
    bih header;
    bool final_outcome = false; // no full decoder to give the image back to
    std::size_t row_size = 0;
    std::uint64_t pixel_limit = 0;

    image_encoder encoder {};  // rows as they come, into a provisional output
    growing_bytes kept_rows;  // or rows kept until the height is known
    std::uint32_t rows_done = 0;

    bool write_failed = false;
    bool out_of_memory = false;
    bool over_limit = false;
    bool surprise = false; // rows other than announced
};

int take_row(const jbg85_dec_state*, unsigned char* row, std::size_t, unsigned long y,
             void* context)
{
    auto& line = *static_cast<line_run*>(context);
    bool variable_length = (line.header.options & JBG_VLENGTH) != 0;
    if (y != line.rows_done || (!variable_length && y >= line.header.height)) {
        line.surprise = true;
        return 1;
    }
    if (!line.final_outcome) {
        ++line.rows_done;
        if (!encoder_put_bitmap_row(line.encoder, row)) {
            line.write_failed = true;
            return 1;
        }
        return 0;
    }
    if (!within_pixel_limit(line.pixel_limit, line.header.width, std::uint64_t {y} + 1)) {
        line.over_limit = true;
        return 1;
    }
    ++line.rows_done;
    if (!append_bytes(line.kept_rows, line.run.ledger, row, line.row_size)) {
        line.out_of_memory = true;
        return 1;
    }
    return 0;
}

// The line decoder's verdict on a header, before room for its rows is
// allocated: given none, it checks the header and then reports the room
// missing (JBG_ENOMEM). A huge width in a broken header is then reported
// as broken, as the full decoder does, not as too large.
int header_verdict(const unsigned char* header)
{
    unsigned char copy[bih_size];
    line_decoder_header(header, copy);
    unsigned char no_room[1];
    jbg85_dec_state probe;
    jbg85_dec_init(&probe, no_room, 0, nullptr, nullptr);
    std::size_t consumed = 0;
    return jbg85_dec_in(&probe, copy, bih_size, &consumed);
}

// Feeds the whole input to the line decoder. Returns JBG_EOK for an image
// complete with nothing after it, else the decoder's result, or JBG_EINVAL
// when bytes follow the image.
int feed_line_decoder(line_run& line, jbg85_dec_state& state)
{
    run_context& run = line.run;
    std::size_t got = input_read(run.input, run.ledger, run.block);
    unsigned char header[bih_size];
    std::size_t skip = line_decoder_header(run.block, header);
    std::size_t consumed = 0;
    int result = jbg85_dec_in(&state, header, bih_size, &consumed);
    if (result != JBG_EAGAIN)
        return result;
    unsigned char* cursor = run.block + bih_size;
    std::size_t remaining = got - bih_size;
    for (;;) {
        std::size_t skipped = std::min(skip, remaining);
        cursor += skipped;
        remaining -= skipped;
        skip -= skipped;
        while (remaining > 0) {
            if (result == JBG_EOK)
                return JBG_EINVAL; // bytes after the image
            consumed = 0;
            result = jbg85_dec_in(&state, cursor, remaining, &consumed);
            if (result != JBG_EOK && result != JBG_EAGAIN)
                return result;
            if (result == JBG_EAGAIN && consumed == 0)
                return JBG_EINVAL;
            cursor += consumed;
            remaining -= consumed;
        }
        remaining = input_read(run.input, run.ledger, run.block);
        if (remaining == 0)
            break;
        cursor = run.block;
    }
    if (result == JBG_EOK || !line.final_outcome)
        return result;
    // The input ended inside the image: the line decoder's verdict is final.
    return jbg85_dec_end(&state);
}

outcome end_final(const line_run& line, int result)
{
    if (line.run.input.failed)
        return refused(failure_kind::read_error);
    if (line.over_limit)
        return refused(failure_kind::too_many_pixels, line.pixel_limit);
    if (line.out_of_memory)
        return refused(failure_kind::decoder, JBG_ENOMEM);
    // A decoder that stopped short without an error of its own.
    return refused(failure_kind::decoder, result != JBG_EOK ? static_cast<std::uint64_t>(result)
                                                            : JBG_EINVAL);
}

}

outcome run_line_path(run_context& run, const bih& header)
{
    line_run line {run, header, false, 0, 0, {}, {}, 0, false, false, false, false};
    line.row_size = row_bytes(header.width);
    const bool variable_length = (header.options & JBG_VLENGTH) != 0;

    // Whether the full decoder's run could hold the image, by its own
    // check; it never takes a height of 0xFFFFFFFF (unimplemented).
    std::size_t reference_need = full_decoder_need(header, run.settings);
    bool reference_holds = header.height != 0xffffffffUL && decoder_might_take(header) &&
                           reference_need != SIZE_MAX && ledger_fits(run.ledger, reference_need);
    line.final_outcome = variable_length && !reference_holds;
    // A header the full decoder refuses on its face (say a height of
    // 0xFFFFFFFF without VLENGTH, for which the line decoder would stream
    // rows until the input ends), cannot hold, or finds over the pixel
    // limit is its to judge. So is a stream of unknown length it can hold:
    // the two decoders read NEWLEN differently (the full decoder fails a
    // stream whose NEWLEN follows the last row, the line decoder takes
    // it), and such rows are kept until the end here anyway.
    if (!line.final_outcome &&
        (variable_length || !reference_holds ||
         !within_pixel_limit(pixel_limit(run.settings, false), header.width, header.height)))
        return give_back();
    line.pixel_limit = pixel_limit(run.settings, true);
    // Bytes read from a pipe are kept for the full decoder's run, and only
    // while they leave it room for what it needs itself.
    if (!line.final_outcome && !run.input.seekable &&
        !input_keep(run.input, run.ledger, reference_need))
        return give_back();

    unsigned char first[bih_size];
    input_peek(run.input, run.ledger, first, bih_size);
    int verdict = header_verdict(first);
    if (verdict != JBG_ENOMEM) {
        if (line.final_outcome)
            return refused(failure_kind::decoder,
                           static_cast<std::uint64_t>(verdict == JBG_EAGAIN ? JBG_EINVAL : verdict));
        return give_back();
    }

    // Three rows for the decoder; a huge width is refused before anything
    // is allocated. Not cleared: the decoder sets every byte it reads.
    std::size_t buffer_bytes = 0;
    charged_buffer rows;
    if (!__builtin_mul_overflow(line.row_size, std::size_t {3}, &buffer_bytes))
        rows = charge_buffer(run.ledger, buffer_bytes);
    if (rows.data == nullptr)
        return line.final_outcome ? refused(failure_kind::decoder, JBG_ENOMEM) : give_back();

    if (!line.final_outcome) {
        // The rows go out as they come; where the output cannot take them
        // back they are held, their room taken at once.
        std::uint64_t size = encoder_output_bytes(run.format, header.width, header.height, 1);
        if (size == 0 || !output_begin(run.output, true, encoder_patches(run.format), size) ||
            !encoder_begin(line.encoder, run.format, output_sink(run.output), header.width,
                           header.height, 1))
            return give_back();
    }

    jbg85_dec_state state;
    jbg85_dec_init(&state, rows.data, rows.size, take_row, &line);
    int result = feed_line_decoder(line, state);
    std::uint32_t height = static_cast<std::uint32_t>(jbg85_dec_getheight(&state));
    bool complete = result == JBG_EOK && !line.surprise && !line.write_failed &&
                    line.rows_done == height && !run.input.out_of_room &&
                    (variable_length || height == header.height);
    if (!line.final_outcome) {
        if (!complete || run.input.failed || !encoder_finish(line.encoder))
            return give_back();
        raster_note(encoder_note(run.format, 1));
        return done();
    }
    if (!complete)
        return end_final(line, result);
    // The height is known only now: the rows go out as an image known good.
    const unsigned char* kept = line.kept_rows.room.data;
    raster_note(encoder_note(run.format, 1));
    if (!output_begin(run.output, false, encoder_patches(run.format)) ||
        !encoder_begin(line.encoder, run.format, output_sink(run.output), header.width, height, 1))
        return write_failure(run.output);
    for (std::uint32_t y = 0; y < height; ++y)
        if (!encoder_put_bitmap_row(line.encoder, kept + std::size_t {y} * line.row_size))
            return write_failure(run.output);
    return encoder_finish(line.encoder) ? done() : write_failure(run.output);
}
