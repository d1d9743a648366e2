// One bit plane as a bi-level image: the plane's packed rows go to the
// encoder as they are.
#include "header/bih.h"
#include "writers/writers.h"

// Turns the state left in the output target into an outcome: running out of room is tested first
// and reported as a decoder failure, and anything else carries the target's own error code.
outcome write_failure(const output_target& out)
{
    if (out.out_of_room)
        return refused(failure_kind::decoder, JBG_ENOMEM);
    return refused(failure_kind::write_error, static_cast<std::uint64_t>(out.error));
}

outcome write_bilevel(output_target& out, image_format format, const unsigned char* bitmap,
                      unsigned long width, unsigned long height)
{
    raster_note(encoder_note(format, 1));
    image_encoder encoder;
    // The encoder starts only once the output has begun; a failure in either is read from out.
    if (!output_begin(out, false, encoder_patches(format)) ||
        !encoder_begin(encoder, format, output_sink(out), width, height, 1))
        return write_failure(out);
    const std::size_t stride = row_bytes(width);
    // Row y starts at y * stride, so bitmap must hold height rows back to back.
    for (unsigned long y = 0; y < height; ++y)
        if (!encoder_put_bitmap_row(encoder, bitmap + y * stride))
            return write_failure(out);
    return encoder_finish(encoder) ? done() : write_failure(out);
}
