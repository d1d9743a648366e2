// The run of one conversion: look at the header, choose a decoding path
// and act on its outcome -- a path that gives the image back hands the
// same bytes to the full decoder's run -- and end with the output
// committed, or taken back.
#include "conversion/conversion.h"

#include "conversion/decode/paths.h"
#include "conversion/formats/codec_libraries.h"
#include "conversion/header/bih.h"
#include "conversion/library/decoder_model.h"
#include "conversion/writers/writers.h"

#include <cerrno>
#include <cstdio>

outcome no_memory()
{
    return refused(failure_kind::decoder, JBG_ENOMEM);
}

const char* decoder_text(std::uint64_t code)
{
    return jbg_strerror(static_cast<int>(code));
}

const char* format_unavailable(image_format format)
{
    if (format == image_format::png && png_library() == nullptr)
        return png_library_error();
    if (format == image_format::tiff && zlib_library() == nullptr)
        return zlib_library_error();
    return nullptr;
}

namespace {

void log_path(const conversion_request& request, path_kind path, const outcome& result)
{
    if (request.callbacks.path_taken == nullptr)
        return;
    char line[64];
    std::snprintf(line, sizeof line, "%s%s", path_name(path),
                  result.result == verdict::give_back ? " gave back" : "");
    request.callbacks.path_taken(request.callbacks.context, line);
}

// What the header alone says cannot be written, for a header the decoder
// takes: more planes than the format holds, or an image larger than it
// holds at the least the decoder would decode (its lowest layer, or the
// layer the limits let it stop at; a height of unknown length is left to
// the end). Said at once, rather than after decoding what can never be
// written.
outcome refusal_from_header(const bih& header, const run_settings& settings,
                            const output_target& out)
{
    const int planes = static_cast<int>(header.planes);
    const bool one_plane = planes == 1 || settings.selected_plane >= 0;
    if (!one_plane && planes > gray_max_planes)
        return too_many_planes(out, planes);
    image_size least = decoded_size(header, settings.max_width, settings.max_height);
    const bool known_height = (header.options & JBG_VLENGTH) == 0;
    if (const char* problem = encoder_size_problem(out.form.format, least.width,
                                                   known_height ? least.height : 0,
                                                   one_plane ? 1 : planes)) {
        outcome refusal = refused(failure_kind::encoder_error);
        std::snprintf(refusal.detail, sizeof refusal.detail, "%s", problem);
        return refusal;
    }
    return done();
}

outcome decode(run_context& run, const conversion_request& request)
{
    unsigned char first[bih_size];
    bool whole = input_peek(run.input, run.ledger, run.block, first, bih_size) == bih_size;
    bih header = read_bih(first);
    if (whole && decoder_might_take(header)) {
        outcome refusal = refusal_from_header(header, run.settings, run.output);
        if (refusal.result != verdict::done)
            return refusal;
    }
    path_kind path = request.full_decoder_only ? path_kind::full_decoder
                                               : choose_path(whole ? &header : nullptr, run.settings);
    outcome result;
    switch (path) {
    case path_kind::line:
    case path_kind::layers:
    case path_kind::planes:
        result = run_library_path(run, header);
        break;
    case path_kind::full_decoder:
        result = run_full_decoder(run);
        break;
    }
    log_path(request, path, result);
    if (result.result != verdict::give_back)
        return result;
    if (!output_take_back(run.output))
        return refused(failure_kind::write_error, static_cast<std::uint64_t>(run.output.error));
    if (!input_rewind(run.input))
        return refused(failure_kind::read_error, static_cast<std::uint64_t>(errno));
    result = run_full_decoder(run);
    log_path(request, path_kind::full_decoder, result);
    return result;
}

}

outcome convert_image(const conversion_request& request, memory_ledger& ledger)
{
    charged_buffer block = charge_buffer(ledger, read_block_size);
    if (block.data == nullptr)
        return no_memory();
    input_source input;
    input_open(input, request.input, request.input_name, &request.callbacks);
    output_target output;
    output_open(output, request.output, request.output_named, {request.format, request.plain},
                &request.callbacks, ledger);
    run_context run {request.settings, ledger, input, output, block.data};
    outcome result = decode(run, request);
    if (result.result == verdict::done) {
        int error = output_commit(output);
        if (error != 0)
            result = refused(failure_kind::write_error, static_cast<std::uint64_t>(error));
        return result;
    }
    output_take_back(output);
    return result;
}
