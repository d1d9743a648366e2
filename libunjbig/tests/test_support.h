/* SPDX-License-Identifier: MIT */
/* What the library's tests share: the test images and the pictures the
 * reference made of them, a decoder fed in chunks with the settings a test
 * asks for, and an allocator that counts and fails on demand. It keeps no
 * state: tests decode on several threads at once, and the tests against
 * the reference (tests/) call it from C++. */
#ifndef UNJBIG_TEST_SUPPORT_H
#define UNJBIG_TEST_SUPPORT_H

#include "unjbig.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct byte_array {
    unsigned char *data;
    size_t size;
} byte_array;

/* The file name in folder, read whole; the program stops when it cannot. */
byte_array read_file(const char *folder, const char *name);
/* A copy of the first size bytes of input, with more appended (more may be
 * null when extra is 0). */
byte_array cut_and_append(const byte_array *input, size_t size, const void *more, size_t extra);
void byte_array_free(byte_array *b);

/* A PBM or PGM image, one sample a pixel. */
typedef struct picture {
    uint32_t width;
    uint32_t height;
    unsigned planes; /* 1 for a PBM, else the bits of the PGM's maxval */
    uint16_t *samples;
} picture;

picture read_picture(const char *folder, const char *name);
void picture_free(picture *p);
/* The picture's rows as the library hands them out in form (a
 * UNJBIG_FORM_*), plane the one of UNJBIG_FORM_PLANE: the sample's bit
 * of that plane, plane 0 the most significant. */
byte_array picture_rows(const picture *p, int form, unsigned plane);

/* A test image of data/ (README.md there): its BIE and the pictures the
 * reference made of it, with the planes read as a Gray code and as plain
 * binary (the same picture for a PBM). */
typedef struct test_image {
    const char *name;
    byte_array bie;
    unjbig_header header;
    picture expected;
    picture expected_binary;
} test_image;

/* The names of every test image. */
extern const char *const test_images[];
extern const size_t test_image_count;

test_image load_image(const char *folder, const char *name);
void image_free(test_image *image);
/* Calls each with every test image of the folder a test program is given
 * (argv[1]); that folder, or null when it was given none. */
const char *for_each_test_image(int argc, char **argv, void (*each)(const test_image *image));
/* The form UNJBIG_FORM_AUTO comes to for an image of planes planes. */
int auto_form(unsigned planes);

/* Counts what the library holds through it; allocation number fail_at
 * (counted from 1; 0: none) fails. */
typedef struct counter {
    size_t calls;
    size_t blocks;
    size_t bytes;
    size_t peak;
    size_t fail_at;
} counter;

unjbig_allocator counting_allocator(counter *c);

/* What one decoding is asked to do. Zero is the library's default for
 * each field. */
typedef struct settings {
    size_t chunk;            /* bytes given at a time (0: all at once) */
    int form;                /* a UNJBIG_FORM_* */
    unsigned plane;
    int plain_binary;        /* the gray forms read the planes as plain binary */
    uint64_t memory_limit;
    uint64_t pixel_limit;
    uint32_t max_width;
    uint32_t max_height;
    unsigned threads;
    uint32_t buffer_rows;    /* rows into an image buffer of this many rows,
                                not handed out (0: handed out) */
    counter *allocations;    /* through the counting allocator (null: malloc) */
} settings;

/* How a decoding went. */
typedef struct outcome {
    int result;              /* UNJBIG_DONE, or the error that ended it */
    unjbig_image image;      /* as the decoder told it at the end */
    byte_array rows;         /* every row, handed out or in the buffer */
    uint32_t rows_out;       /* rows handed out */
    int in_order;            /* each row handed out was the next one */
    int header_on_time;      /* UNJBIG_HEADER came with the header's last byte */
    int buffer_kept;         /* the image buffer's bytes past each row unwritten */
    int calls_consistent;    /* every UNJBIG_NEED_INPUT and UNJBIG_DONE took all given */
    uint64_t memory_needed;  /* as told after the header */
} outcome;

/* Decodes input with the settings, then calls unjbig_finish. */
outcome decode(const byte_array *input, const settings *s);
void outcome_free(outcome *o);

#ifdef __cplusplus
}
#endif

#endif
