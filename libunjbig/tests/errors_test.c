/* SPDX-License-Identifier: MIT */
/* Inputs that are not a whole image: cut anywhere, the error comes when
 * unjbig_finish says the input ended, after no row but the image's own;
 * bytes after the image are refused; an error stays.
 *   errors_test DATA */
#include "checks.h"
#include "test_support.h"

#include <string.h>

/* The image cut to size bytes, given whole and byte by byte: only its own
 * rows, and no more as the cut moves back. */
static void check_cut(const test_image *image, const byte_array *want, size_t size,
                      uint32_t *rows_before)
{
    static const size_t chunks[] = {0, 1};
    byte_array cut = cut_and_append(&image->bie, size, NULL, 0);
    size_t c;
    for (c = 0; c < sizeof chunks / sizeof *chunks; ++c) {
        settings s;
        outcome o;
        memset(&s, 0, sizeof s);
        s.chunk = chunks[c];
        o = decode(&cut, &s);
        check(o.result == UNJBIG_ERR_TRUNCATED && o.calls_consistent,
              "%s cut to %zu bytes (chunk %zu): %s", image->name, size, s.chunk,
              unjbig_error_text(o.result));
        check(o.in_order && o.rows.size <= want->size &&
                  (o.rows.size == 0 || memcmp(o.rows.data, want->data, o.rows.size) == 0) &&
                  o.rows_out <= *rows_before,
              "%s cut to %zu bytes (chunk %zu): %u rows, not the image's first ones or more "
              "than %u with more bytes",
              image->name, size, s.chunk, o.rows_out, *rows_before);
        if (c + 1 == sizeof chunks / sizeof *chunks)
            *rows_before = o.rows_out;
        outcome_free(&o);
    }
    byte_array_free(&cut);
}

/* Bytes after the image, and what the decoder says from then on. */
static void check_trailing(const test_image *image)
{
    static const unsigned char zero = 0;
    byte_array longer = cut_and_append(&image->bie, image->bie.size, &zero, 1);
    settings s;
    outcome o;
    memset(&s, 0, sizeof s);
    o = decode(&longer, &s);
    check(o.result == UNJBIG_ERR_TRAILING && o.rows_out == image->expected.height,
          "%s and a byte: %s after %u rows", image->name, unjbig_error_text(o.result),
          o.rows_out);
    outcome_free(&o);
    /* The header again: no continuation unless asked for. */
    byte_array_free(&longer);
    longer = cut_and_append(&image->bie, image->bie.size, image->bie.data, UNJBIG_HEADER_SIZE);
    o = decode(&longer, &s);
    check(o.result == UNJBIG_ERR_TRAILING, "%s and its header: %s", image->name,
          unjbig_error_text(o.result));
    outcome_free(&o);
    byte_array_free(&longer);
}

/* A decoder stopped at a lower layer reads no further, as the reference. */
static void check_stopped_early(const char *folder)
{
    static const unsigned char zero = 0;
    test_image image = load_image(folder, "layers3");
    byte_array longer = cut_and_append(&image.bie, image.bie.size, &zero, 1);
    settings s;
    outcome o;
    memset(&s, 0, sizeof s);
    s.max_width = 100;
    o = decode(&longer, &s);
    check(o.result == UNJBIG_DONE && o.image.layer == 1, "layers3 at its middle layer and a byte: %s",
          unjbig_error_text(o.result));
    outcome_free(&o);
    byte_array_free(&longer);
    image_free(&image);
}

/* An error returned is returned by every later call. */
static void check_error_stays(const test_image *image)
{
    unjbig_decoder *d = NULL;
    size_t taken = 0;
    int result;
    unjbig_create(NULL, &d);
    result = unjbig_decode(d, image->bie.data, UNJBIG_HEADER_SIZE - 1, &taken);
    check(result == UNJBIG_NEED_INPUT && taken == UNJBIG_HEADER_SIZE - 1,
          "%s: 19 bytes: %s, %zu taken", image->name, unjbig_error_text(result), taken);
    check(unjbig_finish(d) == UNJBIG_ERR_TRUNCATED && unjbig_finish(d) == UNJBIG_ERR_TRUNCATED &&
              unjbig_decode(d, image->bie.data, image->bie.size, &taken) == UNJBIG_ERR_TRUNCATED &&
              taken == 0,
          "%s: the truncation not said again", image->name);
    unjbig_destroy(d);
}

/* A cut stream whose header announces a row of 2^32 - 1 pixels: three
 * bytes of data decode no row, and the end of the input is said at once. */
static void check_cut_wide_row(void)
{
    static unsigned char stream[23] = {0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1,
                                       0, 0, 0, 1, 0, 0, 0, UNJBIG_OPTION_TPBON, 0, 0, 0};
    byte_array input;
    settings s;
    outcome o;
    input.data = stream;
    input.size = sizeof stream;
    memset(&s, 0, sizeof s);
    o = decode(&input, &s);
    check(o.result == UNJBIG_ERR_TRUNCATED && o.rows_out == 0,
          "a row of 2^32 - 1 pixels cut: %s after %u rows", unjbig_error_text(o.result),
          o.rows_out);
    outcome_free(&o);
}

/* Cuts in the data from the end back, then every one in the header;
 * trailing bytes; an error that stays. */
static void check_image(const test_image *image)
{
    byte_array want = picture_rows(&image->expected, auto_form(image->expected.planes), 0);
    size_t size = image->bie.size, k;
    const size_t in_data[] = {size - 1, size - 2, size * 2 / 3, size / 2, size / 3,
                              UNJBIG_HEADER_SIZE + 1, UNJBIG_HEADER_SIZE};
    uint32_t rows_before = image->expected.height;
    for (k = 0; k < sizeof in_data / sizeof *in_data; ++k)
        check_cut(image, &want, in_data[k], &rows_before);
    for (k = UNJBIG_HEADER_SIZE; k-- > 0;)
        check_cut(image, &want, k, &rows_before);
    check_trailing(image);
    check_error_stays(image);
    byte_array_free(&want);
}

int main(int argc, char **argv)
{
    const char *folder = for_each_test_image(argc, argv, check_image);
    check(folder != NULL, "no test images");
    if (folder != NULL)
        check_stopped_early(folder);
    check_cut_wide_row();
    return checks_status();
}
