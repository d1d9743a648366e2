/* SPDX-License-Identifier: MIT */
/* Every test image gives the reference's rows in every form, however its
 * bytes are cut into chunks, handed out row by row or written into an
 * image buffer.
 *   rows_test DATA */
#include "checks.h"
#include "test_support.h"

#include <string.h>

static const size_t chunks[] = {1, 7, 8192, 0};

/* The image in one form: the rows of want, or the error refused. A
 * stream of unknown length cannot be promised to fit an image buffer. */
static void check_form(const test_image *image, int form, unsigned plane, int plain_binary,
                       const picture *want, int refused)
{
    settings s;
    size_t c;
    int unknown_length = image->header.height == UNJBIG_UNKNOWN_HEIGHT;
    int resolved = form == UNJBIG_FORM_AUTO ? auto_form(want->planes) : form;
    byte_array rows = {NULL, 0};
    if (refused == UNJBIG_DONE)
        rows = picture_rows(want, resolved, plane);
    /* Each chunk size handed out, then the whole into a buffer. */
    for (c = 0; c <= sizeof chunks / sizeof *chunks; ++c) {
        outcome o;
        int buffered = c == sizeof chunks / sizeof *chunks;
        memset(&s, 0, sizeof s);
        s.chunk = buffered ? 0 : chunks[c];
        s.form = form;
        s.plane = plane;
        s.plain_binary = plain_binary;
        s.buffer_rows = buffered ? want->height : 0;
        o = decode(&image->bie, &s);
        if (refused != UNJBIG_DONE || (buffered && unknown_length)) {
            int want_result = refused != UNJBIG_DONE ? refused : UNJBIG_ERR_BUFFER;
            check(o.result == want_result && o.rows_out == 0, "%s form %d plane %u: %d, not %d",
                  image->name, form, plane, o.result, want_result);
        } else {
            check(o.result == UNJBIG_DONE && o.rows.size == rows.size &&
                      memcmp(o.rows.data, rows.data, rows.size) == 0,
                  "%s form %d plane %u binary %d chunk %zu%s: %s, %zu row bytes", image->name,
                  form, plane, plain_binary, s.chunk, buffered ? " into a buffer" : "",
                  unjbig_error_text(o.result), o.rows.size);
            check(o.image.width == want->width && o.image.height == want->height &&
                      o.image.planes == image->expected.planes && o.image.form == resolved &&
                      o.image.height_known,
                  "%s form %d: told %u x %u, %u planes, form %d", image->name, form,
                  o.image.width, o.image.height, o.image.planes, o.image.form);
            check(o.header_on_time && o.in_order && o.calls_consistent,
                  "%s chunk %zu: header on time %d, rows in order %d, every byte taken %d",
                  image->name, s.chunk, o.header_on_time, o.in_order, o.calls_consistent);
            check(buffered ? o.rows_out == 0 && o.buffer_kept : o.rows_out == want->height,
                  "%s: %u rows handed out%s", image->name, o.rows_out,
                  buffered && !o.buffer_kept ? ", the buffer written past its rows" : "");
        }
        outcome_free(&o);
    }
    byte_array_free(&rows);
}

/* Every form of the image, and a buffer a row short. */
static void check_image(const test_image *image)
{
    unsigned planes = image->expected.planes, plane;
    int binary;
    settings short_buffer;
    outcome o;
    check_form(image, UNJBIG_FORM_AUTO, 0, 0, &image->expected, UNJBIG_DONE);
    memset(&short_buffer, 0, sizeof short_buffer);
    short_buffer.buffer_rows = image->expected.height - 1;
    o = decode(&image->bie, &short_buffer);
    check(o.result == UNJBIG_ERR_BUFFER, "%s into a buffer a row short: %s", image->name,
          unjbig_error_text(o.result));
    outcome_free(&o);
    for (binary = 0; binary <= 1; ++binary) {
        const picture *want = binary ? &image->expected_binary : &image->expected;
        check_form(image, UNJBIG_FORM_GRAY8, 0, binary, want,
                   planes <= 8 ? UNJBIG_DONE : UNJBIG_ERR_FORM);
        check_form(image, UNJBIG_FORM_GRAY16, 0, binary, want, UNJBIG_DONE);
    }
    for (plane = 0; plane <= planes; ++plane)
        check_form(image, UNJBIG_FORM_PLANE, plane, 0, &image->expected_binary,
                   plane < planes ? UNJBIG_DONE : UNJBIG_ERR_NO_PLANE);
}

int main(int argc, char **argv)
{
    check(for_each_test_image(argc, argv, check_image) != NULL, "no test images");
    return checks_status();
}
