// The layers path, for progressive images of one plane: our own decoder
// (plane_decoder/layer_decoder.h) decodes each resolution layer over the
// one below it, holding only the layers below the last, and the last
// layer's rows are streamed into an output that can take them back.
//
// Its result must be exactly the full decoder's, stopped where -x and -y
// stop it. Whatever goes wrong or looks unusual (the decoder unsure or
// failing, a byte after a complete image, a failed write) it gives back:
// the output taken back, the input read again from its first byte by the
// full decoder's run, whose output, messages and status are then the
// result.
#include "conversion/decode/layers_path.h"
#include "conversion/decode/paths.h"
#include "conversion/library/decoder_model.h"
#include "conversion/plane_decoder/layer_decoder.h"
#include "conversion/writers/writers.h"

#include <new>

namespace {

struct layers_run {
    run_context& run;
    image_encoder encoder {};
    std::uint32_t rows_done = 0;
    bool write_failed = false;

    explicit layers_run(run_context& context) : run(context) {}
};

bool put_row(void* owner, const unsigned char* row, std::uint32_t)
{
    auto& layers = *static_cast<layers_run*>(owner);
    ++layers.rows_done;
    layers.write_failed = !encoder_put_bitmap_row(layers.encoder, row);
    return !layers.write_failed;
}

}

bool layers_path_takes(const bih& header, const run_settings& settings)
{
    return header.planes == 1 && layer_decoder_takes(header) && settings.selected_plane <= 0;
}

outcome run_layers_path(run_context& run, const bih& header)
{
    // What the full decoder's run checks first, it judges in its own
    // words.
    std::size_t reference_need = full_decoder_need(header, run.settings, run.output.form.format);
    if (reference_need == SIZE_MAX || !ledger_fits(run.ledger, reference_need) ||
        !within_pixel_limit(pixel_limit(run.settings, false), header.width, header.height))
        return give_back();
    // Bytes read from a pipe are kept for the full decoder's run, and only
    // while they leave it room for what it needs itself.
    if (!run.input.seekable && !input_keep(run.input, run.ledger, reference_need))
        return give_back();

    const unsigned last = layer_decoder_last_layer(header, run.settings.max_width,
                                                   run.settings.max_height);
    const std::uint32_t width = layer_width(header, last);
    const std::uint32_t height = layer_height(header, last);
    std::size_t buffer_bytes = layer_decoder_buffer_bytes(header, last);
    charged_buffer buffer;
    if (buffer_bytes != SIZE_MAX)
        buffer = charge_buffer(run.ledger, buffer_bytes);
    if (buffer.data == nullptr)
        return give_back();
    layers_run layers(run);
    // The decoder's state, its context words and prediction lookup among
    // them, is tens of KiB: charged like its rows, and kept off the stack.
    charged_buffer state;
    auto* state_room = charged_array<layer_decoder>(state, run.ledger, 1);
    if (state_room == nullptr)
        return give_back();
    if (begin_image(run.output, layers.encoder, true, width, height, 1).result != verdict::done)
        return give_back();
    layer_decoder& decoder = *new (state_room) layer_decoder;
    layer_decoder_start(decoder, header, last, buffer.data, put_row, &layers);
    byte_feed feed = feed_after_input_header(run);
    int result = layer_decoder_run(decoder, feed);
    bool complete = result == JBG_EOK && layers.rows_done == height && !run.input.failed &&
                    !run.input.out_of_room;
    // After the whole image the full decoder reads on: a byte after it it
    // takes as the start of another BIE. Stopped at a lower layer, it
    // reads no further.
    if (complete && last == header.highest_layer &&
        (feed.next != feed.end || refill_from_input(feed) || run.input.failed))
        complete = false;
    if (!complete || !encoder_finish(layers.encoder))
        return give_back();
    announce(run.output, 1);
    return done();
}
