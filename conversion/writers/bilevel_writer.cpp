// One bit plane as a bi-level image: the plane's packed rows go to the
// encoder as they are.
#include "conversion/header/bih.h"
#include "conversion/writers/writers.h"

#include <cstdio>

namespace {

// The encoder's words for a failure of its own, kept for the message.
char encoder_failure_text[256];

const char* encoder_message(const image_encoder& encoder)
{
    if (encoder.format == image_format::png)
        return encoder.png.message;
    if (encoder.format == image_format::tiff)
        return encoder.tiff.message;
    return "";
}

}

outcome write_failure(const output_target& out, const image_encoder& encoder)
{
    if (out.out_of_room)
        return refused(failure_kind::decoder, JBG_ENOMEM);
    if (out.error != 0)
        return refused(failure_kind::write_error, static_cast<std::uint64_t>(out.error));
    std::snprintf(encoder_failure_text, sizeof encoder_failure_text, "%s", encoder_message(encoder));
    outcome failed = refused(failure_kind::encoder_error);
    failed.detail = encoder_failure_text;
    return failed;
}

outcome begin_image(output_target& out, image_encoder& encoder, image_format format,
                    bool provisional, unsigned long width, unsigned long height, int planes)
{
    std::uint64_t size = encoder_output_bytes(format, width, height, planes);
    if (!output_begin(out, provisional, encoder_patches(format), size) ||
        !encoder_begin(encoder, format, output_sink(out), *out.ledger, width, height, planes,
                       out.out_of_room))
        return write_failure(out, encoder);
    return done();
}

outcome write_bilevel(output_target& out, image_format format, const unsigned char* bitmap,
                      unsigned long width, unsigned long height)
{
    raster_note(encoder_note(format, 1));
    image_encoder encoder;
    outcome begun = begin_image(out, encoder, format, false, width, height, 1);
    if (begun.result != verdict::done)
        return begun;
    const std::size_t stride = row_bytes(width);
    for (unsigned long y = 0; y < height; ++y)
        if (!encoder_put_bitmap_row(encoder, bitmap + y * stride))
            return write_failure(out, encoder);
    return encoder_finish(encoder) ? done() : write_failure(out, encoder);
}
