// The library path: our own decoder (libunjbig, through its public API)
// decodes the image as the input comes, and its rows are streamed into an
// output that can take them back.
//
// Its result must be exactly the full decoder's. Where that run would
// refuse the image on its own terms -- memory it cannot hold, the pixel
// limit -- or where anything goes wrong (our decoder refusing the input,
// a failed write), it gives back: the output taken back, the input read
// again from its first byte by the full decoder's run, whose output,
// messages and status are then the result. Only for a stream of unknown
// length that run cannot hold at all is our decoder's own outcome final.
#include "conversion/decode/paths.h"
#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"
#include "conversion/workers/workers.h"
#include "conversion/writers/writers.h"
#include "unjbig.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

void* allocate_charged(void* ledger, std::size_t size)
{
    return ledger_block(*static_cast<memory_ledger*>(ledger), size);
}

void release_charged(void* ledger, void* block)
{
    ledger_free_block(*static_cast<memory_ledger*>(ledger), block);
}

struct decoder_handle {
    unjbig_decoder* decoder = nullptr;
    ~decoder_handle() { unjbig_destroy(decoder); }
};

struct library_run {
    run_context& run;
    bih header;
    bool final_outcome = false; // no full decoder to give the image back to
    bool keep_rows = false;     // rows kept until the height is known
    unjbig_image image {};
    int planes_out = 1;         // 1: bi-level rows; else gray ones of that many planes
    image_encoder encoder {};
    bool begun = false;
    growing_bytes kept;         // the rows kept
    std::uint32_t rows_done = 0;
    charged_buffer gray;        // a row of gray records
    bool write_failed = false;
    bool out_of_memory = false;

    library_run(run_context& context, const bih& h) : run(context), header(h) {}
};

// The library's row into the encoder.
bool put_row(library_run& lr, const unsigned char* row)
{
    if (lr.planes_out == 1)
        return encoder_put_bitmap_row(lr.encoder, row);
    return encoder_put_gray_samples(lr.encoder, row, reinterpret_cast<gray_pixel*>(lr.gray.data));
}

// The image's size is known: rows go out as they come. (A continuation's
// header starts the image again, larger: its rows are kept.)
bool take_header(library_run& lr, unjbig_decoder* decoder)
{
    unjbig_get_image(decoder, &lr.image);
    lr.planes_out = lr.image.form == UNJBIG_FORM_PLANE ? 1 : static_cast<int>(lr.image.planes);
    lr.kept.size = 0;
    lr.rows_done = 0;
    free_buffer(lr.gray);
    if (lr.planes_out > 1) {
        auto* records = charged_array<gray_pixel>(lr.gray, lr.run.ledger,
                                                  std::max<std::uint32_t>(lr.image.width, 1));
        if (records == nullptr) {
            lr.out_of_memory = true;
            return false;
        }
    }
    if (lr.keep_rows)
        return true;
    lr.begun = begin_image(lr.run.output, lr.encoder, true, lr.image.width, lr.image.height,
                           lr.planes_out).result == verdict::done;
    lr.write_failed = !lr.begun;
    return lr.begun;
}

bool take_row(library_run& lr, const unsigned char* row)
{
    ++lr.rows_done;
    if (!lr.keep_rows) {
        lr.write_failed = !put_row(lr, row);
        return !lr.write_failed;
    }
    lr.out_of_memory = !append_bytes(lr.kept, lr.run.ledger, row, lr.image.row_bytes);
    return !lr.out_of_memory;
}

// Moves the decoder on over bytes: its result once it needs more input,
// completes the image or fails (or false from what it hands out).
int feed(library_run& lr, unjbig_decoder* decoder, const unsigned char* bytes, std::size_t size,
         bool finish)
{
    for (;;) {
        std::size_t taken = 0;
        int result = finish ? unjbig_finish(decoder) : unjbig_decode(decoder, bytes, size, &taken);
        bytes += taken;
        size -= taken;
        if (result == UNJBIG_HEADER) {
            if (!take_header(lr, decoder))
                return UNJBIG_ERR_STATE;
            continue;
        }
        if (result != UNJBIG_ROW)
            return result;
        if (!take_row(lr, unjbig_row(decoder, nullptr)))
            return UNJBIG_ERR_STATE;
    }
}

// A failure of the library in the full decoder's terms: its own text for
// what the full decoder would say of the same fault.
outcome library_refusal(int result)
{
    switch (result) {
    case UNJBIG_ERR_TRUNCATED:
        return refused(failure_kind::decoder, JBG_EAGAIN);
    case UNJBIG_ERR_NO_MEMORY:
    case UNJBIG_ERR_MEMORY_LIMIT:
        return no_memory();
    case UNJBIG_ERR_ABORTED:
        return refused(failure_kind::decoder, JBG_EABORT);
    case UNJBIG_ERR_MARKER:
        return refused(failure_kind::decoder, JBG_EMARKER);
    case UNJBIG_ERR_UNSUPPORTED:
        return refused(failure_kind::decoder, JBG_EIMPL);
    default:
        return refused(failure_kind::decoder, JBG_EINVAL);
    }
}

// The outcome of a stream whose verdict is final, when it did not decode.
outcome end_final(const library_run& lr, int result)
{
    if (lr.run.input.failed)
        return refused(failure_kind::read_error, static_cast<std::uint64_t>(lr.run.input.error));
    if (result == UNJBIG_ERR_PIXEL_LIMIT)
        return refused(failure_kind::too_many_pixels, pixel_limit(lr.run.settings, true));
    if (lr.out_of_memory || lr.run.input.out_of_room)
        return no_memory();
    return library_refusal(result);
}

// The kept rows, now that the height is known, as an image known good.
outcome write_kept(library_run& lr)
{
    run_context& run = lr.run;
    const std::uint32_t height = lr.image.height;
    announce(run.output, lr.planes_out);
    outcome begun = begin_image(run.output, lr.encoder, false, lr.image.width, height,
                                lr.planes_out);
    if (begun.result != verdict::done)
        return begun;
    const unsigned char* kept = lr.kept.room.data;
    for (std::uint32_t y = 0; y < height; ++y)
        if (!put_row(lr, kept + std::size_t {y} * lr.image.row_bytes))
            return write_failure(run.output, lr.encoder);
    return encoder_finish(lr.encoder) ? done() : write_failure(run.output, lr.encoder);
}

// The form of the rows the library hands out: the plane asked for (plane
// 0 of an image of one plane, whatever -p says, which -p 1 and above the
// library refuses as the full decoder does), or the planes merged.
void choose_form(unjbig_decoder* decoder, const bih& header, const run_settings& settings)
{
    if (settings.selected_plane >= 0 || header.planes == 1) {
        const auto plane = static_cast<unsigned>(std::max(settings.selected_plane, 0));
        unjbig_set_form(decoder, UNJBIG_FORM_PLANE, std::min(plane, 255u), 1);
        return;
    }
    unjbig_set_form(decoder, header.planes <= 8 ? UNJBIG_FORM_GRAY8 : UNJBIG_FORM_GRAY16, 0,
                    settings.use_gray_code);
}

std::uint32_t size_limit(unsigned long limit)
{
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(limit);
}

}

bool library_path_takes(const bih& header)
{
    const unjbig_header h = library_header(header);
    return unjbig_check_header(&h) == UNJBIG_DONE;
}

namespace {

// One decoding of the input from its first byte, the library reading
// what follows a complete image as its continuation or not.
outcome decode_once(run_context& run, const bih& header, bool final_outcome,
                    std::size_t reference_need, bool continuations, bool& trailing)
{
    library_run lr(run, header);
    lr.final_outcome = final_outcome;
    // The height of a stream of variable length is known only at its end,
    // and the image of the last of continuing BIEs only at the input's:
    // the rows are kept for the header, up to the pixel limit.
    lr.keep_rows = (header.options & JBG_VLENGTH) != 0 || continuations;
    trailing = false;

    decoder_handle handle;
    unjbig_allocator allocator {allocate_charged, release_charged, &run.ledger};
    if (unjbig_create(&allocator, &handle.decoder) != UNJBIG_DONE)
        return lr.final_outcome ? no_memory() : give_back();
    unjbig_decoder* decoder = handle.decoder;
    choose_form(decoder, header, run.settings);
    unjbig_set_max_size(decoder, size_limit(run.settings.max_width),
                        size_limit(run.settings.max_height));
    unjbig_set_continuations(decoder, continuations);
    // The planes of a gray image side by side, on every processor the
    // process may use.
    if (header.planes > 1)
        unjbig_set_threads(decoder, static_cast<unsigned>(usable_processors()));
    if (lr.final_outcome)
        unjbig_set_pixel_limit(decoder, pixel_limit(run.settings, true));

    // The header first, alone: what the decoder will hold is known then,
    // and the image is taken on only where the full decoder's run would
    // fit beside it (the outcome under a tight limit stays that run's).
    std::size_t got = input_read(run.input, run.ledger, run.block);
    std::size_t taken = 0;
    int result = got >= bih_size ? unjbig_decode(decoder, run.block, bih_size, &taken)
                                 : UNJBIG_ERR_TRUNCATED;
    if (result != UNJBIG_HEADER)
        return lr.final_outcome ? end_final(lr, result) : give_back();
    const std::uint64_t own = unjbig_memory_needed(decoder);
    const std::size_t writing =
        size_plus(output_buffer_bytes, encoder_memory_bytes(run.output.form.format, header.width,
                                                            header.height,
                                                            static_cast<int>(header.planes)));
    if (!lr.final_outcome &&
        (own > SIZE_MAX || !ledger_fits(run.ledger, size_plus(size_plus(reference_need, writing),
                                                              static_cast<std::size_t>(own)))))
        return give_back();
    if (!take_header(lr, decoder))
        return lr.final_outcome ? end_final(lr, UNJBIG_ERR_NO_MEMORY) : give_back();
    const unsigned char* next = run.block + bih_size;
    got -= bih_size;
    for (;;) {
        result = feed(lr, decoder, next, got, false);
        if (result != UNJBIG_NEED_INPUT && result != UNJBIG_DONE)
            break;
        got = input_read(run.input, run.ledger, run.block);
        next = run.block;
        if (got == 0)
            break;
    }
    if ((result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE) && !run.input.failed &&
        !run.input.out_of_room)
        result = feed(lr, decoder, nullptr, 0, true);
    const bool complete = result == UNJBIG_DONE && !run.input.failed && !run.input.out_of_room;
    trailing = result == UNJBIG_ERR_TRAILING;

    if (!lr.final_outcome) {
        if (!complete || (lr.begun && !encoder_finish(lr.encoder)))
            return give_back();
        unjbig_get_image(decoder, &lr.image);
        // A stream of variable length shows its size only now, and the
        // full decoder judges it against the limit then.
        if (lr.keep_rows) {
            if ((header.options & JBG_VLENGTH) != 0 &&
                !within_pixel_limit(pixel_limit(run.settings, true), lr.image.width,
                                    lr.image.height))
                return give_back();
            return write_kept(lr);
        }
        announce(run.output, lr.planes_out);
        return done();
    }
    if (!complete)
        return end_final(lr, result);
    unjbig_get_image(decoder, &lr.image);
    return write_kept(lr);
}

}

outcome run_library_path(run_context& run, const bih& header)
{
    // Whether the full decoder's run could hold the image, by its own
    // check; it never takes a height of 0xFFFFFFFF (unimplemented). A
    // header it cannot hold, or finds over the pixel limit, is its to
    // judge in its own words, unless it is a stream of unknown length.
    const std::size_t reference_need =
        full_decoder_need(header, run.settings, run.output.form.format);
    const bool reference_holds = header.height != 0xffffffffUL && decoder_might_take(header) &&
                                 reference_need != SIZE_MAX &&
                                 ledger_fits(run.ledger, reference_need);
    // (A fax stream of one plane and one layer: what the line decoder,
    // the reference for streams the full decoder cannot hold, takes.)
    const bool final_outcome = (header.options & JBG_VLENGTH) != 0 && !reference_holds &&
                               header.planes == 1 && header.highest_layer == 0;
    if (!final_outcome &&
        (!reference_holds ||
         !within_pixel_limit(pixel_limit(run.settings, false), header.width, header.height)))
        return give_back();
    // Bytes read from a pipe are kept for the full decoder's run, and only
    // while they leave it room for what it needs itself.
    if (!final_outcome && !run.input.seekable && !input_keep(run.input, run.ledger, reference_need))
        return give_back();
    bool trailing = false;
    outcome result = decode_once(run, header, final_outcome, reference_need, false, trailing);
    // Bytes after the image: the full decoder reads them as a BIE that may
    // continue it, and so does the library, over the same bytes again,
    // holding the image until the input's end.
    if (!trailing || !output_take_back(run.output) || !input_rewind(run.input) ||
        (!run.input.seekable && !input_keep(run.input, run.ledger, reference_need)))
        return result;
    return decode_once(run, header, final_outcome, reference_need, true, trailing);
}
