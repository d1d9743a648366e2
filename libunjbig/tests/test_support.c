/* SPDX-License-Identifier: MIT */
#include "test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads coded images and their expected pictures from a folder, runs the decoder over them with
   chosen settings, and records what it did in an outcome. decode drives the library call by call,
   while picture_rows packs the expected samples in the same form, so that a test can compare the
   two byte by byte. A file that cannot be read, or an allocation the helpers need for themselves,
   ends the program with status 2, so callers get no error to handle. Byte arrays, pictures and
   outcomes own heap memory until the matching free function is called. */
static void *must(void *block)
{
    if (block == NULL) {
        fprintf(stderr, "out of memory in the test itself\n");
        exit(2);
    }
    return block;
}

byte_array read_file(const char *folder, const char *name)
{
    char path[4096];
    byte_array b = {NULL, 0};
    size_t capacity = 4096, got;
    FILE *file;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(2);
    }
    b.data = must(malloc(capacity));
    /* The buffer doubles as soon as it is full, so fread is never asked for 0 bytes; that would
       return 0 and look like the end of the file. */
    while ((got = fread(b.data + b.size, 1, capacity - b.size, file)) > 0) {
        b.size += got;
        if (b.size == capacity)
            b.data = must(realloc(b.data, capacity *= 2));
    }
    fclose(file);
    return b;
}

byte_array cut_and_append(const byte_array *input, size_t size, const void *more, size_t extra)
{
    byte_array b;
    b.size = size + extra;
    /* One byte more than needed: malloc(0) may return NULL, which must would take for a lack of
       memory when the cut is empty. */
    b.data = must(malloc(b.size + 1));
    memcpy(b.data, input->data, size);
    if (extra != 0)
        memcpy(b.data + size, more, extra);
    return b;
}

void byte_array_free(byte_array *b)
{
    free(b->data);
    b->data = NULL;
    b->size = 0;
}

/* A number of a PNM header and the white space after it. */
static unsigned long pnm_number(const byte_array *b, size_t *at)
{
    unsigned long value = 0;
    while (*at < b->size && strchr(" \t\r\n", b->data[*at]) != NULL)
        ++*at;
    while (*at < b->size && b->data[*at] >= '0' && b->data[*at] <= '9')
        value = value * 10 + (unsigned long)(b->data[(*at)++] - '0');
    /* Steps over a single byte only: after the last number the samples begin at once, and their
       first byte may itself look like white space. */
    ++*at;
    return value;
}

picture read_picture(const char *folder, const char *name)
{
    byte_array b = read_file(folder, name);
    picture p;
    size_t at = 2, stride, x, y;
    unsigned long maxval = 1;
    int pbm = b.size > 2 && b.data[0] == 'P' && b.data[1] == '4';
    p.width = (uint32_t)pnm_number(&b, &at);
    p.height = (uint32_t)pnm_number(&b, &at);
    if (!pbm)
        maxval = pnm_number(&b, &at);
    /* The fewest bits that hold maxval: 255 gives 8 planes, 4095 gives 12, and a PBM's 1 stays at
       1. */
    for (p.planes = 1; (1ul << p.planes) - 1 < maxval; ++p.planes)
        ;
    stride = pbm ? (p.width + 7) / 8 : (size_t)p.width * (maxval > 255 ? 2 : 1);
    /* The samples must fill the rest of the file exactly. The first test keeps the subtraction
       from wrapping when the header runs past the end. */
    if (b.size < at || b.size - at != stride * p.height) {
        fprintf(stderr, "%s/%s is not a PBM or PGM image\n", folder, name);
        exit(2);
    }
    p.samples = must(malloc(((size_t)p.width * p.height + 1) * sizeof *p.samples));
    for (y = 0; y < p.height; ++y) {
        const unsigned char *row = b.data + at + y * stride;
        /* A PBM's leftmost pixel is the top bit, so x = 10 is bit 5 of byte 1. A PGM with a maxval
           over 255 has two bytes to a sample, the high one first. */
        for (x = 0; x < p.width; ++x)
            p.samples[y * p.width + x] = pbm ? (uint16_t)(row[x / 8] >> (7 - x % 8) & 1)
                                         : maxval > 255 ? (uint16_t)(row[2 * x] << 8 | row[2 * x + 1])
                                                        : row[x];
    }
    byte_array_free(&b);
    return p;
}

void picture_free(picture *p)
{
    free(p->samples);
    p->samples = NULL;
}

byte_array picture_rows(const picture *p, int form, unsigned plane)
{
    size_t row_bytes = form == UNJBIG_FORM_PLANE ? (p->width + 7) / 8
                       : form == UNJBIG_FORM_GRAY8 ? p->width
                                                   : (size_t)p->width * 2;
    byte_array b;
    size_t x, y;
    b.size = row_bytes * p->height;
    /* Zeroed because plane rows are built by OR-ing bits in; the unused low bits of a row's last
       byte stay 0, as in the 6 left over at a width of 10. */
    b.data = must(calloc(b.size + 1, 1));
    for (y = 0; y < p->height; ++y) {
        unsigned char *row = b.data + y * row_bytes;
        for (x = 0; x < p->width; ++x) {
            /* Plane 0 is the sample's highest bit: with 8 planes it is shifted down by 7, and
               plane 7 by 0. Samples of 16 bits are copied in the machine's own byte order. */
            uint16_t sample = p->samples[y * p->width + x];
            if (form == UNJBIG_FORM_PLANE)
                row[x / 8] |= (unsigned char)((sample >> (p->planes - 1 - plane) & 1) << (7 - x % 8));
            else if (form == UNJBIG_FORM_GRAY8)
                row[x] = (unsigned char)sample;
            else
                memcpy(row + 2 * x, &sample, 2);
        }
    }
    return b;
}

const char *const test_images[] = {"single", "lrltwo", "layers2", "layers3",
                                   "gray2", "gray8", "gray12", "fax"};
const size_t test_image_count = sizeof test_images / sizeof *test_images;

test_image load_image(const char *folder, const char *name)
{
    test_image image;
    char file[256];
    image.name = name;
    snprintf(file, sizeof file, "%s.jbg", name);
    image.bie = read_file(folder, file);
    if (image.bie.size < UNJBIG_HEADER_SIZE) {
        fprintf(stderr, "%s/%s has no header\n", folder, file);
        exit(2);
    }
    unjbig_parse_header(image.bie.data, &image.header);
    if (image.header.planes > 1) {
        snprintf(file, sizeof file, "%s.pgm", name);
        image.expected = read_picture(folder, file);
        snprintf(file, sizeof file, "%s-binary.pgm", name);
    } else {
        snprintf(file, sizeof file, "%s.pbm", name);
        image.expected = read_picture(folder, file);
    }
    /* With one plane, file still names the .pbm, so the same picture is read twice. Each copy owns
       its samples, and image_free can release both. */
    image.expected_binary = read_picture(folder, file);
    return image;
}

void image_free(test_image *image)
{
    byte_array_free(&image->bie);
    picture_free(&image->expected);
    picture_free(&image->expected_binary);
}

/* Each image is loaded, passed on and freed before the next, so the callback must keep no pointer
   into it. Returns the folder for further loading, or NULL when no argument names one. */
const char *for_each_test_image(int argc, char **argv, void (*each)(const test_image *image))
{
    size_t i;
    if (argc < 2) {
        fprintf(stderr, "usage: %s DATA\n", argv[0]);
        return NULL;
    }
    for (i = 0; i < test_image_count; ++i) {
        test_image image = load_image(argv[1], test_images[i]);
        each(&image);
        image_free(&image);
    }
    return argv[1];
}

int auto_form(unsigned planes)
{
    return planes == 1 ? UNJBIG_FORM_PLANE : planes <= 8 ? UNJBIG_FORM_GRAY8 : UNJBIG_FORM_GRAY16;
}

static void *counted_allocate(void *context, size_t size)
{
    counter *c = context;
    size_t *block;
    /* Refused calls are counted too, and only the one numbered fail_at is refused; later ones go
       through. With fail_at 0 none is, as the count is already 1 at the first comparison. */
    if (++c->calls == c->fail_at)
        return NULL;
    /* The size goes in front, for release; two size_t keep malloc's alignment
     * on the machines the tests run on. */
    block = malloc(size + 2 * sizeof(size_t));
    if (block == NULL)
        return NULL;
    block[0] = size;
    ++c->blocks;
    c->bytes += size;
    if (c->bytes > c->peak)
        c->peak = c->bytes;
    return block + 2;
}

static void counted_release(void *context, void *memory)
{
    counter *c = context;
    /* Steps back over the two size_t in front to the start of the malloc block, where the size was
       kept; bytes thus falls by just what was added. */
    size_t *block = (size_t *)memory - 2;
    --c->blocks;
    c->bytes -= block[0];
    free(block);
}

unjbig_allocator counting_allocator(counter *c)
{
    unjbig_allocator a;
    a.allocate = counted_allocate;
    a.release = counted_release;
    a.context = c;
    return a;
}

/* The state of one decoding between calls. */
typedef struct run {
    unjbig_decoder *decoder;
    const settings *s;
    outcome *o;
    size_t taken;            /* bytes the decoder took so far */
    unsigned char *buffer;   /* the image buffer, rows stride apart */
    size_t stride;
} run;

/* The image buffer's bytes past each row, to be left alone: an even count,
 * so that rows of 16-bit samples stay aligned for them. */
enum { buffer_pad = 6, pad_byte = 0xA5 };

static int apply_settings(run *r)
{
    const settings *s = r->s;
    unjbig_decoder *d = r->decoder;
    /* The first setting refused ends the chain, and its error becomes the outcome's result. A
       thread count of 0 leaves the decoder's own choice alone. */
    int result = unjbig_set_form(d, s->form, s->plane, !s->plain_binary);
    if (result == UNJBIG_DONE)
        result = unjbig_set_memory_limit(d, s->memory_limit);
    if (result == UNJBIG_DONE)
        result = unjbig_set_pixel_limit(d, s->pixel_limit);
    if (result == UNJBIG_DONE)
        result = unjbig_set_max_size(d, s->max_width, s->max_height);
    if (result == UNJBIG_DONE && s->threads != 0)
        result = unjbig_set_threads(d, s->threads);
    return result;
}

/* What a call returned, taken care of: the header's settings, a row kept.
 * Returns the result, or the error of a setting. */
static int handled(run *r, int result, size_t taken_before)
{
    outcome *o = r->o;
    unjbig_image image;
    if (result == UNJBIG_HEADER) {
        /* True when this very call took the header's last byte: with chunks of 7 and a header of
           20 bytes, it began at 14 taken and ended at 20 or more. */
        o->header_on_time = taken_before < UNJBIG_HEADER_SIZE && r->taken >= UNJBIG_HEADER_SIZE;
        o->memory_needed = unjbig_memory_needed(r->decoder);
        /* The buffer can only be made now, as its stride depends on the row size the header gives.
           It is filled with pad_byte so that buffer_rows_kept can see a write outside the rows. */
        if (r->s->buffer_rows != 0 && unjbig_get_image(r->decoder, &image) == UNJBIG_DONE) {
            size_t size;
            r->stride = image.row_bytes + buffer_pad;
            size = r->stride * r->s->buffer_rows;
            r->buffer = must(malloc(size + 1));
            memset(r->buffer, pad_byte, size);
            return unjbig_set_image_buffer(r->decoder, r->buffer, size, r->stride) == UNJBIG_DONE
                       ? result
                       : UNJBIG_ERR_ARGUMENT;
        }
    } else if (result == UNJBIG_ROW) {
        uint32_t y = 0;
        const unsigned char *row = unjbig_row(r->decoder, &y);
        unjbig_get_image(r->decoder, &image);
        /* Rows must come numbered 0, 1, 2 and so on, matching the count kept so far. Once wrong,
           the flag stays 0. */
        o->in_order = o->in_order && row != NULL && y == o->rows_out;
        o->rows.data = must(realloc(o->rows.data, o->rows.size + image.row_bytes + 1));
        if (row != NULL)
            memcpy(o->rows.data + o->rows.size, row, image.row_bytes);
        o->rows.size += image.row_bytes;
        ++o->rows_out;
    }
    return result;
}

/* The rows of the image buffer, side by side, its padding checked. */
static void buffer_rows_kept(run *r)
{
    outcome *o = r->o;
    size_t y, k, rows = o->image.height < r->s->buffer_rows ? o->image.height : r->s->buffer_rows;
    o->buffer_kept = 1;
    /* Within the image only the bytes after a row are checked; rows below the image are checked
       from their first byte. */
    for (y = 0; y < r->s->buffer_rows; ++y)
        for (k = y < rows ? o->image.row_bytes : 0; k < r->stride; ++k)
            o->buffer_kept = o->buffer_kept && r->buffer[y * r->stride + k] == pad_byte;
    o->rows.size = rows * o->image.row_bytes;
    o->rows.data = must(malloc(o->rows.size + 1));
    for (y = 0; y < rows; ++y)
        memcpy(o->rows.data + y * o->image.row_bytes, r->buffer + y * r->stride, o->image.row_bytes);
}

outcome decode(const byte_array *input, const settings *s)
{
    outcome o;
    run r;
    unjbig_allocator allocator;
    size_t step = s->chunk != 0 ? s->chunk : input->size;
    int result;
    memset(&o, 0, sizeof o);
    memset(&r, 0, sizeof r);
    o.in_order = 1;
    o.calls_consistent = 1;
    r.s = s;
    r.o = &o;
    if (s->allocations != NULL)
        allocator = counting_allocator(s->allocations);
    result = unjbig_create(s->allocations != NULL ? &allocator : NULL, &r.decoder);
    if (result == UNJBIG_DONE)
        result = apply_settings(&r);
    /* Errors are below 0 and end the loop. UNJBIG_DONE does not: bytes still left are offered to
       the decoder again, so its answer to them becomes the result. */
    while (result >= 0 && r.taken < input->size) {
        /* The last chunk may be shorter: 20 bytes in steps of 7 end at 7, 14 and 20. */
        size_t end = r.taken + step < input->size ? r.taken + step : input->size;
        /* A header or a row interrupts the chunk, so its remainder is offered again, even when
           that is 0 bytes, until the decoder has nothing more to hand out from it. */
        do {
            size_t before = r.taken, taken = 0;
            result = unjbig_decode(r.decoder, input->data + r.taken, end - r.taken, &taken);
            r.taken += taken;
            result = handled(&r, result, before);
        } while (result == UNJBIG_HEADER || result == UNJBIG_ROW);
        /* A decoder that asks for more input, or is done, must have taken the whole chunk. */
        if (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE)
            o.calls_consistent = o.calls_consistent && r.taken == end;
    }
    /* Skipped after an error, which therefore stays the result. Otherwise unjbig_finish is
       repeated while it still hands out a header or rows. */
    while (result >= 0) {
        result = handled(&r, unjbig_finish(r.decoder), r.taken);
        if (result != UNJBIG_HEADER && result != UNJBIG_ROW)
            break;
    }
    o.result = result;
    /* Comes before buffer_rows_kept, which counts on the height and row size; zeroed, they make it
       expect padding everywhere. */
    if (unjbig_get_image(r.decoder, &o.image) != UNJBIG_DONE)
        memset(&o.image, 0, sizeof o.image);
    if (r.buffer != NULL)
        buffer_rows_kept(&r);
    unjbig_destroy(r.decoder);
    /* Freed after the decoder, which was given this address to write rows to. */
    free(r.buffer);
    return o;
}

void outcome_free(outcome *o)
{
    byte_array_free(&o->rows);
}
