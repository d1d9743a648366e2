// SPDX-License-Identifier: MIT
// The C interface (unjbig.h) over the decoder. Nothing thrown crosses it:
// the decoder's code throws nothing, and allocates only through the
// caller's allocator.
#include "unjbig.h"

#include "bie.h"
#include "decoder.h"
#include "planes.h"
#include "sizes.h"

#include <algorithm>
#include <new>

using namespace unjbig_lib;

namespace {

// Input is taken into the decoder in slices of at least this many bytes,
// and of no more than a step waiting for input needs: what it holds stays
// small whatever size of chunk it is given.
constexpr std::size_t input_slice = 64 * 1024;

// Whether settings may change now: before the first byte, or right after
// the header was told.
bool settable(const unjbig_decoder& d)
{
    // A header that is only partly in shows up in header_have or in the waiting input, so settings
    // are refused from the first byte until phase::setup.
    return (d.at == phase::header && d.header_have == 0 && d.input.available() == 0) ||
           d.at == phase::setup;
}

// Null is tested first because settable reads the decoder. UNJBIG_DONE tells the setter to go on.
int setting_made(unjbig_decoder* d)
{
    return d == nullptr ? UNJBIG_ERR_ARGUMENT : !settable(*d) ? UNJBIG_ERR_STATE : UNJBIG_DONE;
}

// After the header, what the image comes to with the new settings (their
// faults are said when decoding goes on).
int made(unjbig_decoder* d)
{
    // Before the first byte there is no header to judge, so the setting is merely stored.
    if (d->at == phase::setup)
        judge_image(*d);
    return UNJBIG_DONE;
}

// Moves the decoder on with what it holds; what a step waiting for input
// needs it says anew.
int run(unjbig_decoder& d)
{
    // A value left from an earlier step would make unjbig_decode take more input than the present
    // step needs.
    d.wanted = 0;
    return decoder_run(d);
}

}

extern "C" {

const char* unjbig_version(void)
{
    return "1.0.0";
}

// The texts are string literals, so the caller must not free them. A number that is no result gets
// the default text.
const char* unjbig_error_text(int result)
{
    switch (result) {
    case UNJBIG_DONE:
        return "the image is complete";
    case UNJBIG_NEED_INPUT:
        return "more input is needed";
    case UNJBIG_HEADER:
        return "the header has come";
    case UNJBIG_ROW:
        return "a row is ready";
    case UNJBIG_ERR_TRUNCATED:
        return "the input ended before the image did";
    case UNJBIG_ERR_INVALID:
        return "the input is not a valid JBIG image";
    case UNJBIG_ERR_UNSUPPORTED:
        return "the image uses a JBIG feature this decoder does not implement";
    case UNJBIG_ERR_ABORTED:
        return "the image's encoder gave up on it (ABORT marker)";
    case UNJBIG_ERR_MARKER:
        return "the input holds an unknown marker";
    case UNJBIG_ERR_TRAILING:
        return "bytes follow the image that do not continue it";
    case UNJBIG_ERR_NO_MEMORY:
        return "not enough memory";
    case UNJBIG_ERR_MEMORY_LIMIT:
        return "the image needs more memory than the limit allows";
    case UNJBIG_ERR_PIXEL_LIMIT:
        return "the image has more pixels than the limit allows";
    case UNJBIG_ERR_NO_PLANE:
        return "the image has no such plane";
    case UNJBIG_ERR_FORM:
        return "the image has more planes than the form holds";
    case UNJBIG_ERR_ARGUMENT:
        return "an argument is out of range";
    case UNJBIG_ERR_STATE:
        return "the decoder cannot take this call now";
    case UNJBIG_ERR_BUFFER:
        return "the image buffer is too small for the image";
    default:
        return "unknown result";
    }
}

void unjbig_parse_header(const unsigned char* bytes, unjbig_header* header)
{
    // Numbers are stored with the most significant byte first: 00 00 06 C0 gives 1728. The casts
    // come before the shifts because a byte promoted to int would reach the sign bit when shifted
    // by 24.
    auto field = [bytes](int at) {
        return static_cast<std::uint32_t>(bytes[at]) << 24 |
               static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    header->lowest_layer = bytes[0];
    header->highest_layer = bytes[1];
    header->planes = bytes[2];
    header->reserved = bytes[3];
    header->width = field(4);
    header->height = field(8);
    header->stripe_rows = field(12);
    header->max_x_offset = bytes[16];
    header->max_y_offset = bytes[17];
    header->order = bytes[18];
    header->options = bytes[19];
}

int unjbig_check_header(const unjbig_header* header)
{
    return header == nullptr ? UNJBIG_ERR_ARGUMENT : first_header_verdict(*header);
}

int unjbig_layer_size(const unjbig_header* header, unsigned layer, uint32_t* width,
                      uint32_t* height)
{
    // The layer is bounded by the header's own highest layer. Either result pointer may be null
    // when only the other size is wanted.
    if (header == nullptr || layer > header->highest_layer)
        return UNJBIG_ERR_ARGUMENT;
    if (width != nullptr)
        *width = layer_width(*header, layer);
    if (height != nullptr)
        *height = layer_height(*header, layer);
    return UNJBIG_DONE;
}

int unjbig_create(const unjbig_allocator* allocator, unjbig_decoder** decoder)
{
    if (decoder == nullptr)
        return UNJBIG_ERR_ARGUMENT;
    *decoder = nullptr;
    // The decoder's own block is allocated before its mem exists, so a temporary memory stands in.
    // Its allocator and its held count are then carried into the decoder, which keeps the
    // decoder's own size in the count.
    memory m;
    m.allocator = allocator_or_default(allocator);
    void* block = allocate(m, sizeof(unjbig_decoder));
    if (block == nullptr)
        return UNJBIG_ERR_NO_MEMORY;
    auto* d = new (block) unjbig_decoder;
    d->mem.allocator = m.allocator;
    d->mem.held.store(m.held.load());
    *decoder = d;
    return UNJBIG_DONE;
}

void unjbig_destroy(unjbig_decoder* decoder)
{
    if (decoder == nullptr)
        return;
    // The image and the input go first, since releasing them goes through the decoder's mem.
    decoder_release_image(*decoder);
    release(decoder->mem, decoder->input.data, decoder->input.capacity);
    // The allocator is copied out because it lives in the very block it is about to free. The
    // block came from placement new, so the destructor is called by hand and the allocator, not
    // delete, takes the memory back.
    memory m;
    m.allocator = decoder->mem.allocator;
    decoder->~unjbig_decoder();
    m.allocator.release(m.allocator.context, decoder);
}

int unjbig_set_form(unjbig_decoder* decoder, int form, unsigned plane, int gray_code)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    // The header's plane count is one byte, so a plane above 255 is in no image. Whether a smaller
    // one exists, and whether the form holds the planes, can be told only with a header.
    if (form < UNJBIG_FORM_AUTO || form > UNJBIG_FORM_GRAY16 || plane > 255)
        return UNJBIG_ERR_ARGUMENT;
    decoder->form_asked = form;
    decoder->plane_asked = plane;
    decoder->gray_code = gray_code != 0;
    return made(decoder);
}

int unjbig_set_memory_limit(unjbig_decoder* decoder, uint64_t bytes)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    decoder->mem.limit = bytes;
    return made(decoder);
}

int unjbig_set_pixel_limit(unjbig_decoder* decoder, uint64_t pixels)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    decoder->pixel_limit = pixels;
    return made(decoder);
}

int unjbig_set_max_size(unjbig_decoder* decoder, uint32_t width, uint32_t height)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    decoder->max_width = width;
    decoder->max_height = height;
    return made(decoder);
}

int unjbig_set_threads(unjbig_decoder* decoder, unsigned threads)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    // No threads at all is taken as one, so the stored count is at least 1.
    decoder->threads = threads == 0 ? 1 : threads;
    return made(decoder);
}

int unjbig_set_continuations(unjbig_decoder* decoder, int on)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    decoder->continuations = on != 0;
    return made(decoder);
}

int unjbig_set_image_buffer(unjbig_decoder* decoder, void* buffer, size_t size, size_t stride)
{
    if (int allowed = setting_made(decoder); allowed != UNJBIG_DONE)
        return allowed;
    // Null with a size of 0 is allowed and clears a buffer set earlier.
    if (buffer == nullptr && size != 0)
        return UNJBIG_ERR_ARGUMENT;
    decoder->image_buffer = static_cast<unsigned char*>(buffer);
    decoder->image_buffer_size = buffer == nullptr ? 0 : size;
    decoder->image_stride = stride;
    return made(decoder);
}

int unjbig_decode(unjbig_decoder* decoder, const void* bytes, size_t size, size_t* taken)
{
    if (taken != nullptr)
        *taken = 0;
    if (decoder == nullptr || (bytes == nullptr && size != 0))
        return UNJBIG_ERR_ARGUMENT;
    unjbig_decoder& d = *decoder;
    // Once unjbig_finish was called no input is taken: an earlier error is repeated, and otherwise
    // the call is out of turn.
    if (d.input.finished)
        return d.error != UNJBIG_DONE ? d.error : UNJBIG_ERR_STATE;
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::size_t used = 0;
    // Each turn runs the decoder on what it holds before feeding it more, so rows that can already
    // be made come out before further input is stored. The loop ends at a row, a header or an
    // error, or when the caller's bytes are used up.
    for (;;) {
        int result = run(d);
        // After a complete image the rest is read too: as a continuation,
        // or refused as bytes after the image (or, stopped at a lower
        // layer, taken and left unread).
        const bool wants_more = result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE;
        if (!wants_more || used == size) {
            if (taken != nullptr)
                *taken = used;
            return result;
        }
        // A step that wants 200000 bytes with 50000 held lacks 150000; that is more than a slice,
        // so all of it is taken at once if the caller has it. With 60000 wanted, 10000 are lacking
        // and a full slice of 65536 is taken. The comparison keeps the unsigned difference from
        // wrapping when enough is held.
        const std::size_t wanted = d.wanted > d.input.available() ? d.wanted - d.input.available() : 0;
        std::size_t step = std::min(size - used, std::max(input_slice, wanted));
        // A complete image has no step waiting for bytes, so the slice alone bounds what is taken.
        if (result == UNJBIG_DONE)
            step = std::min(size - used, input_slice);
        if (!input_append(d, in + used, step)) {
            // mem.failure tells a limit that was reached from an allocator that gave nothing. The
            // error is stored with phase::failed so that it outlasts this call, and taken leaves
            // out the slice that could not be stored.
            d.error = d.mem.failure.load() == UNJBIG_ERR_MEMORY_LIMIT ? UNJBIG_ERR_MEMORY_LIMIT
                                                                      : UNJBIG_ERR_NO_MEMORY;
            d.at = phase::failed;
            if (taken != nullptr)
                *taken = used;
            return d.error;
        }
        used += step;
    }
}

int unjbig_finish(unjbig_decoder* decoder)
{
    if (decoder == nullptr)
        return UNJBIG_ERR_ARGUMENT;
    // The flag is never taken back here, and setting it again does no harm, so the caller may
    // repeat this call after each row.
    decoder->input.finished = true;
    return run(*decoder);
}

const unsigned char* unjbig_row(const unjbig_decoder* decoder, uint32_t* y)
{
    // Without a row, *y is left as it was.
    if (decoder == nullptr || decoder->row_out == nullptr)
        return nullptr;
    if (y != nullptr)
        *y = decoder->row_out_y;
    return decoder->row_out;
}

int unjbig_get_header(const unjbig_decoder* decoder, unjbig_header* header)
{
    if (decoder == nullptr || header == nullptr)
        return UNJBIG_ERR_ARGUMENT;
    if (!decoder->header_known)
        return UNJBIG_ERR_STATE;
    *header = decoder->header;
    return UNJBIG_DONE;
}

int unjbig_get_image(const unjbig_decoder* decoder, unjbig_image* image)
{
    if (decoder == nullptr || image == nullptr)
        return UNJBIG_ERR_ARGUMENT;
    const unjbig_decoder& d = *decoder;
    if (!d.header_known || d.at == phase::header)
        return UNJBIG_ERR_STATE;
    const bool known = d.height != UNJBIG_UNKNOWN_HEIGHT;
    image->width = d.width_out;
    // While the height is unknown the next row's number is given, so the value may differ from
    // call to call.
    image->height = known ? d.height_out : d.next_row;
    image->planes = d.header.planes;
    image->layer = d.last_layer;
    image->form = d.form;
    image->row_bytes = d.out_row_bytes;
    image->height_known = known;
    return UNJBIG_DONE;
}

uint64_t unjbig_memory_needed(const unjbig_decoder* decoder)
{
    // The unsigned result has no room for a negative error, so 0 stands for a null decoder or a
    // header that has not come.
    if (decoder == nullptr || !decoder->header_known)
        return 0;
    return image_memory(*decoder);
}

}
