// One bit plane as a bi-level image: the plane's packed rows go to the
// encoder as they are.
#include "conversion/header/bih.h"
#include "conversion/writers/writers.h"

#include <cstdio>

// Writes one finished bit plane through an image encoder into the output, and holds the start,
// announcement and failure steps that write_gray shares. An image goes through announce,
// begin_image, its rows in order, then encoder_finish; a failure at any step after the
// announcement becomes an outcome through write_failure.
outcome too_many_planes(const output_target& out, int planes)
{
    outcome refusal = refused(failure_kind::too_many_planes, static_cast<std::uint64_t>(planes));
    std::snprintf(refusal.detail, sizeof refusal.detail, "%s", format_name(out.form.format, planes));
    return refusal;
}

outcome write_failure(const output_target& out, const image_encoder& encoder)
{
    // Causes are tested in order: lack of memory hides an output error, and either hides the
    // encoder's own message.
    if (out.out_of_room || encoder_out_of_memory(encoder))
        return no_memory();
    if (out.error != 0)
        return refused(failure_kind::write_error, static_cast<std::uint64_t>(out.error));
    outcome failed = refused(failure_kind::encoder_error);
    std::snprintf(failed.detail, sizeof failed.detail, "%s", encoder_message(encoder));
    return failed;
}

void announce(const output_target& out, int planes)
{
    // Both the callback table and its note entry may be null; the note is then skipped.
    if (out.callbacks != nullptr && out.callbacks->note != nullptr)
        out.callbacks->note(out.callbacks->context, encoder_note(out.form.format, planes));
}

outcome begin_image(output_target& out, image_encoder& encoder, bool provisional,
                    unsigned long width, unsigned long height, int planes)
{
    std::uint64_t size = encoder_output_bytes(out.form, width, height, planes);
    // The || stops at the first failure, so the encoder starts only on an output that has begun.
    if (!output_begin(out, provisional, encoder_patches(out.form.format), size) ||
        !encoder_begin(encoder, out.form, output_sink(out), *out.ledger, width, height, planes))
        return write_failure(out, encoder);
    return done();
}

outcome write_bilevel(output_target& out, const unsigned char* bitmap, unsigned long width,
                      unsigned long height)
{
    announce(out, 1);
    image_encoder encoder;
    outcome begun = begin_image(out, encoder, false, width, height, 1);
    if (begun.result != verdict::done)
        return begun;
    const std::size_t stride = row_bytes(width);
    for (unsigned long y = 0; y < height; ++y)
        if (!encoder_put_bitmap_row(encoder, bitmap + y * stride))
            return write_failure(out, encoder);
    // Accepted rows alone are not success: finishing can still fail.
    return encoder_finish(encoder) ? done() : write_failure(out, encoder);
}
