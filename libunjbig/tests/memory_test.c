/* SPDX-License-Identifier: MIT */
/* The decoder's memory and limits: every allocation may fail and leaves
 * nothing behind; unjbig_memory_needed is an upper bound of what it holds;
 * the memory limit, the pixel limit and the size limits stop it where they
 * should.
 *   memory_test DATA */
#include "checks.h"
#include "test_support.h"

#include <string.h>

/* Each allocation of a decoding failed in turn, in chunks that make the
 * input held grow and all at once. */
static void check_failing_allocations(const test_image *image)
{
    static const size_t chunks[] = {7, 0};
    size_t c, n;
    for (c = 0; c < sizeof chunks / sizeof *chunks; ++c) {
        counter count;
        settings s;
        outcome o;
        memset(&count, 0, sizeof count);
        memset(&s, 0, sizeof s);
        s.chunk = chunks[c];
        s.allocations = &count;
        o = decode(&image->bie, &s);
        check(o.result == UNJBIG_DONE && count.blocks == 0 && count.bytes == 0,
              "%s: %s, %zu blocks of %zu bytes left", image->name, unjbig_error_text(o.result),
              count.blocks, count.bytes);
        outcome_free(&o);
        for (n = 1; n <= count.calls; ++n) {
            counter failing;
            memset(&failing, 0, sizeof failing);
            failing.fail_at = n;
            s.allocations = &failing;
            o = decode(&image->bie, &s);
            check(o.result == UNJBIG_ERR_NO_MEMORY && failing.blocks == 0 && failing.bytes == 0,
                  "%s chunk %zu, allocation %zu of %zu failed: %s, %zu blocks of %zu bytes left",
                  image->name, s.chunk, n, count.calls, unjbig_error_text(o.result),
                  failing.blocks, failing.bytes);
            outcome_free(&o);
        }
    }
}

/* What unjbig_memory_needed says, against what the decoder held at its
 * peak, and as a memory limit. */
static void check_memory_needed(const test_image *image)
{
    counter count;
    settings s;
    outcome o;
    uint64_t needed;
    memset(&count, 0, sizeof count);
    memset(&s, 0, sizeof s);
    s.chunk = 1;
    s.allocations = &count;
    o = decode(&image->bie, &s);
    needed = o.memory_needed;
    check(o.result == UNJBIG_DONE && needed >= count.peak,
          "%s: %s, %llu byte_array needed, %zu held at the peak", image->name,
          unjbig_error_text(o.result), (unsigned long long)needed, count.peak);
    outcome_free(&o);

    s.memory_limit = needed;
    o = decode(&image->bie, &s);
    check(o.result == UNJBIG_DONE, "%s within a limit of %llu bytes: %s", image->name,
          (unsigned long long)needed, unjbig_error_text(o.result));
    outcome_free(&o);
    s.memory_limit = count.peak - 1;
    o = decode(&image->bie, &s);
    check(o.result == UNJBIG_ERR_MEMORY_LIMIT, "%s with a limit of %zu bytes: %s", image->name,
          count.peak - 1, unjbig_error_text(o.result));
    outcome_free(&o);
}

/* The pixel limit: the image's pixels pass, one fewer does not, and a
 * stream of unknown length hands out the rows within it first. */
static void check_pixel_limit(const test_image *image)
{
    uint64_t pixels = (uint64_t)image->expected.width * image->expected.height;
    int unknown_length = image->header.height == UNJBIG_UNKNOWN_HEIGHT;
    settings s;
    outcome o;
    memset(&s, 0, sizeof s);
    s.pixel_limit = pixels;
    o = decode(&image->bie, &s);
    check(o.result == UNJBIG_DONE, "%s within %llu pixels: %s", image->name,
          (unsigned long long)pixels, unjbig_error_text(o.result));
    outcome_free(&o);
    s.pixel_limit = pixels - 1;
    o = decode(&image->bie, &s);
    check(o.result == UNJBIG_ERR_PIXEL_LIMIT &&
              o.rows_out == (unknown_length ? image->expected.height - 1 : 0),
          "%s over %llu pixels: %s after %u rows", image->name,
          (unsigned long long)pixels - 1, unjbig_error_text(o.result), o.rows_out);
    outcome_free(&o);
}

/* Limits on the size: a progressive image whose order lets the decoder
 * stop early stops at the largest layer within them, or its lowest; other
 * images are decoded whole. */
static void check_max_size(const char *folder)
{
    static const struct {
        const char *image;
        uint32_t max_width, max_height;
        unsigned layer;
        const char *picture; /* the rows of that layer, where the data has them */
    } cases[] = {
        {"layers3", 100, 60, 1, "layers3-x100-y60.pbm"},
        {"layers3", 0, 60, 1, "layers3-x100-y60.pbm"},
        {"layers3", 80, 0, 1, "layers3-x100-y60.pbm"},
        {"layers3", 160, 96, 2, "layers3.pbm"},
        {"layers3", 1, 1, 0, NULL},
        {"layers2", 159, 96, 0, NULL},
        {"single", 1, 1, 0, "single.pbm"},
        {"gray8", 1, 1, 0, NULL},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof *cases; ++i) {
        test_image image = load_image(folder, cases[i].image);
        settings s;
        outcome o;
        uint32_t width = 0, height = 0;
        memset(&s, 0, sizeof s);
        s.max_width = cases[i].max_width;
        s.max_height = cases[i].max_height;
        s.chunk = 7;
        o = decode(&image.bie, &s);
        unjbig_layer_size(&image.header, cases[i].layer, &width, &height);
        check(o.result == UNJBIG_DONE && o.image.layer == cases[i].layer &&
                  o.image.width == width && o.image.height == height && o.rows_out == height,
              "%s within %u x %u: %s, layer %u of %u x %u, %u rows", image.name,
              cases[i].max_width, cases[i].max_height, unjbig_error_text(o.result),
              o.image.layer, o.image.width, o.image.height, o.rows_out);
        if (cases[i].picture != NULL) {
            picture p = read_picture(folder, cases[i].picture);
            byte_array rows = picture_rows(&p, UNJBIG_FORM_PLANE, 0);
            check(o.rows.size == rows.size && memcmp(o.rows.data, rows.data, rows.size) == 0,
                  "%s within %u x %u: not the rows of %s", image.name, cases[i].max_width,
                  cases[i].max_height, cases[i].picture);
            byte_array_free(&rows);
            picture_free(&p);
        }
        outcome_free(&o);
        image_free(&image);
    }
}

static void check_image(const test_image *image)
{
    check_failing_allocations(image);
    check_memory_needed(image);
    check_pixel_limit(image);
}

int main(int argc, char **argv)
{
    const char *folder = for_each_test_image(argc, argv, check_image);
    check(folder != NULL, "no test images");
    if (folder != NULL)
        check_max_size(folder);
    return checks_status();
}
