/* SPDX-License-Identifier: MIT */
/*
 * libunjbig: a streaming decoder for JBIG (ITU-T T.82) bi-level image
 * entities (BIEs): single-layer and progressive images, one bit plane or
 * several, fax streams of unknown length.
 *
 * A decoder is fed the BIE in chunks of any size and hands out the rows of
 * the image as they become final, or writes the whole image into a buffer
 * the caller gives it. It keeps no global state, does no I/O, never prints,
 * exits or touches signals: two decoders may run at once on two threads.
 * Every byte it holds comes from the allocator it is given (malloc and free
 * by default), within the limits it is given.
 *
 * The use, in short (the README's "Library" section and libunjbig(3) have
 * the whole story, and examples/unjbig_to_pnm.c a complete program):
 *
 *     unjbig_decoder *d;
 *     unjbig_create(NULL, &d);
 *     for each chunk of input (bytes, size):
 *         do {
 *             size_t taken;
 *             r = unjbig_decode(d, bytes, size, &taken);
 *             bytes += taken, size -= taken;
 *             if (r == UNJBIG_ROW) use unjbig_row(d, &y);
 *         } while (r == UNJBIG_ROW || r == UNJBIG_HEADER);
 *         if (r != UNJBIG_NEED_INPUT && r != UNJBIG_DONE) give up: r says why;
 *     while ((r = unjbig_finish(d)) == UNJBIG_ROW) use unjbig_row(d, &y);
 *     r is UNJBIG_DONE, or why the image failed;
 *     unjbig_destroy(d);
 *
 * Every function that can fail returns an unjbig_result; a negative one is
 * an error, which unjbig_error_text() puts into English. A decoder that
 * returned an error returns it again from every later call.
 */
#ifndef UNJBIG_H
#define UNJBIG_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(UNJBIG_SHARED_BUILD)
#define UNJBIG_API __declspec(dllexport)
#elif defined(__GNUC__)
#define UNJBIG_API __attribute__((visibility("default")))
#else
#define UNJBIG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define UNJBIG_VERSION_MAJOR 1
#define UNJBIG_VERSION_MINOR 0
#define UNJBIG_VERSION_PATCH 0

/* The library's version as "1.0.0". */
UNJBIG_API const char *unjbig_version(void);

/* What a call comes to. */
typedef enum unjbig_result {
    UNJBIG_DONE = 0,       /* the image is complete */
    UNJBIG_NEED_INPUT = 1, /* every byte given was taken: give more, or unjbig_finish */
    UNJBIG_HEADER = 2,     /* the 20-byte header has come: unjbig_get_header, settings */
    UNJBIG_ROW = 3,        /* a row is ready: unjbig_row */

    UNJBIG_ERR_TRUNCATED = -1,    /* the input ended before the image did */
    UNJBIG_ERR_INVALID = -2,      /* the input is not a valid image */
    UNJBIG_ERR_UNSUPPORTED = -3,  /* a feature no decoder of this kind implements */
    UNJBIG_ERR_ABORTED = -4,      /* the stream says its encoder gave up (ABORT) */
    UNJBIG_ERR_MARKER = -5,       /* a marker no version of the standard defines */
    UNJBIG_ERR_TRAILING = -6,     /* bytes after the image that do not continue it */
    UNJBIG_ERR_NO_MEMORY = -7,    /* the allocator gave nothing */
    UNJBIG_ERR_MEMORY_LIMIT = -8, /* the image needs more than the memory limit */
    UNJBIG_ERR_PIXEL_LIMIT = -9,  /* the image has more pixels than the pixel limit */
    UNJBIG_ERR_NO_PLANE = -10,    /* the plane asked for is not in the image */
    UNJBIG_ERR_FORM = -11,        /* the form asked for cannot hold the image's planes */
    UNJBIG_ERR_ARGUMENT = -12,    /* an argument out of range, or null */
    UNJBIG_ERR_STATE = -13,       /* a call the decoder cannot take at this point */
    UNJBIG_ERR_BUFFER = -14       /* the image buffer is too small for the image */
} unjbig_result;

/* The English text of a result, such as "the input ended before the image
 * did"; never null. */
UNJBIG_API const char *unjbig_error_text(int result);

/* ---------------------------------------------------------------------
 * The header: 20 bytes that open every BIE, fields as found. */

#define UNJBIG_HEADER_SIZE 20

/* Order bits. */
#define UNJBIG_ORDER_HITOLO 0x08
#define UNJBIG_ORDER_SEQ 0x04
#define UNJBIG_ORDER_ILEAVE 0x02
#define UNJBIG_ORDER_SMID 0x01
/* Option bits. */
#define UNJBIG_OPTION_LRLTWO 0x40
#define UNJBIG_OPTION_VLENGTH 0x20
#define UNJBIG_OPTION_TPDON 0x10
#define UNJBIG_OPTION_TPBON 0x08
#define UNJBIG_OPTION_DPON 0x04
#define UNJBIG_OPTION_DPPRIV 0x02
#define UNJBIG_OPTION_DPLAST 0x01

/* A height of 0xFFFFFFFF with VLENGTH: a stream of unknown length, which
 * says its height at its end. */
#define UNJBIG_UNKNOWN_HEIGHT 0xFFFFFFFFu

typedef struct unjbig_header {
    uint32_t width;          /* XD, at the highest resolution */
    uint32_t height;         /* YD */
    uint32_t stripe_rows;    /* L0, at the lowest resolution */
    uint8_t lowest_layer;    /* DL */
    uint8_t highest_layer;   /* D: resolution doublings */
    uint8_t planes;          /* P */
    uint8_t reserved;        /* byte 3 */
    uint8_t max_x_offset;    /* MX */
    uint8_t max_y_offset;    /* MY */
    uint8_t order;           /* UNJBIG_ORDER_* */
    uint8_t options;         /* UNJBIG_OPTION_* */
} unjbig_header;

/* Reads the 20 bytes at bytes as a header, without judging it. */
UNJBIG_API void unjbig_parse_header(const unsigned char *bytes, unjbig_header *header);

/* UNJBIG_DONE when a decoder takes header as the header of an image, or
 * why not: UNJBIG_ERR_INVALID for a header no encoder may write,
 * UNJBIG_ERR_UNSUPPORTED for one that asks for what no decoder of this kind
 * implements (more than 31 resolution doublings, layers sent from the highest
 * down, a height of unknown length in a progressive or gray image). */
UNJBIG_API int unjbig_check_header(const unjbig_header *header);

/* The size of a resolution layer (0 to D) of the image header describes;
 * UNJBIG_ERR_ARGUMENT for a layer above D. */
UNJBIG_API int unjbig_layer_size(const unjbig_header *header, unsigned layer, uint32_t *width,
                                 uint32_t *height);

/* ---------------------------------------------------------------------
 * A decoder. */

typedef struct unjbig_decoder unjbig_decoder;

/* Where the decoder's memory comes from. allocate must return memory
 * aligned for any type, as malloc does, or null; release is never given
 * null. Both are called on the threads that call the decoder and, with
 * unjbig_set_threads, on the decoder's own threads. */
typedef struct unjbig_allocator {
    void *(*allocate)(void *context, size_t size);
    void (*release)(void *context, void *block);
    void *context;
} unjbig_allocator;

/* Makes a decoder; allocator null for malloc and free. The decoder is
 * allocated through the allocator too. */
UNJBIG_API int unjbig_create(const unjbig_allocator *allocator, unjbig_decoder **decoder);

/* Frees the decoder and everything it holds, its threads joined; null is
 * taken and ignored. */
UNJBIG_API void unjbig_destroy(unjbig_decoder *decoder);

/* ---------------------------------------------------------------------
 * Settings: each may be made until the decoder starts on the image, that is
 * before the first byte, or after unjbig_decode returned UNJBIG_HEADER and
 * before it is called again; otherwise UNJBIG_ERR_STATE. */

/* The forms of the rows handed out. */
typedef enum unjbig_form {
    UNJBIG_FORM_AUTO = 0,   /* PLANE for an image of one plane, else GRAY8 or GRAY16 */
    UNJBIG_FORM_PLANE = 1,  /* one plane, packed: the leftmost pixel in the top bit of
                               the first byte, 1 black, ceil(width / 8) bytes a row, the
                               bits past the width 0 (a PBM image's rows) */
    UNJBIG_FORM_GRAY8 = 2,  /* the planes merged: one byte a pixel, up to 8 planes */
    UNJBIG_FORM_GRAY16 = 3  /* the planes merged: a uint16_t a pixel in the machine's
                               byte order, up to 16 planes */
} unjbig_form;

/* The rows' form, and for UNJBIG_FORM_PLANE the plane (0, the default, is
 * the most significant). The gray forms merge the planes of each pixel into
 * one value from 0 to 2^P - 1, plane 0 its most significant bit; with
 * gray_code (the default) the planes are read as a Gray code, as JBIG
 * encoders write gray images, otherwise as plain binary digits. A form that
 * cannot hold the image's planes is UNJBIG_ERR_FORM, a plane the image
 * lacks UNJBIG_ERR_NO_PLANE, both when the header comes. */
UNJBIG_API int unjbig_set_form(unjbig_decoder *decoder, int form, unsigned plane, int gray_code);

/* The most memory the decoder may hold, itself and its threads' stacks
 * included (0, the default: no limit). An image that needs more is
 * UNJBIG_ERR_MEMORY_LIMIT, as far as can be when its header comes. */
UNJBIG_API int unjbig_set_memory_limit(unjbig_decoder *decoder, uint64_t bytes);

/* The most pixels an image may have (0, the default: no limit): larger
 * ones are UNJBIG_ERR_PIXEL_LIMIT when the header comes, or, for a stream
 * of unknown length, as soon as its rows pass the limit. */
UNJBIG_API int unjbig_set_pixel_limit(unjbig_decoder *decoder, uint64_t pixels);

/* For a progressive image whose order lets a decoder stop early (ILEAVE or
 * SMID set): decode only up to the largest resolution layer whose size is
 * within width x height, and never below the lowest layer (0: no limit on
 * that side). Other images are decoded whole. */
UNJBIG_API int unjbig_set_max_size(unjbig_decoder *decoder, uint32_t width, uint32_t height);

/* How many threads may decode the planes of an image side by side: 1 (the
 * default) decodes on the caller's thread alone. With more, an image of
 * several planes is held until unjbig_finish and then decoded a plane a
 * thread, its rows handed out after that (an image of one plane, or one
 * whose planes cannot be told apart cleanly, is decoded as with 1). The
 * threads take their stacks from the allocator, and call it. */
UNJBIG_API int unjbig_set_threads(unjbig_decoder *decoder, unsigned threads);

/* Whether bytes after a complete image are read as a BIE that continues it
 * (its DL one above the D before: the higher resolution layers of the same
 * image). Off by default: such bytes are then UNJBIG_ERR_TRAILING. On, the
 * decoder keeps the image it completed, and for a continuation returns
 * UNJBIG_HEADER again and hands out the larger image's rows from row 0. */
UNJBIG_API int unjbig_set_continuations(unjbig_decoder *decoder, int on);

/* Rows go into buffer (size bytes; row y at y * stride, stride at least
 * the row's bytes) instead of being handed out: unjbig_decode and
 * unjbig_finish then never return UNJBIG_ROW. May be set until the first
 * row. UNJBIG_ERR_BUFFER when the image does not fit. */
UNJBIG_API int unjbig_set_image_buffer(unjbig_decoder *decoder, void *buffer, size_t size,
                                       size_t stride);

/* ---------------------------------------------------------------------
 * Decoding. */

/* Takes bytes of the BIE, up to size, and decodes as far as they allow.
 * taken (which may be null) says how many it took; call again with the
 * bytes not taken. Returns UNJBIG_NEED_INPUT once it took them all and
 * needs more, UNJBIG_HEADER once when the header has come, UNJBIG_ROW for
 * each row (unjbig_row), UNJBIG_DONE when the image is complete and every
 * byte given was taken, or an error. The decoder never decodes on bytes it
 * has not been given: what it cannot finish yet waits for more.
 *
 * Bytes after a complete image are read as a BIE that continues it (see
 * unjbig_set_continuations) or refused with UNJBIG_ERR_TRAILING, as the
 * reference decoder does; a decoder stopped at a lower layer by
 * unjbig_set_max_size takes them and leaves them unread. */
UNJBIG_API int unjbig_decode(unjbig_decoder *decoder, const void *bytes, size_t size,
                             size_t *taken);

/* Says that no more input comes, and decodes what is left: UNJBIG_ROW for
 * each row left (call again after each), then UNJBIG_DONE, or an error,
 * such as UNJBIG_ERR_TRUNCATED for an image that was cut. */
UNJBIG_API int unjbig_finish(unjbig_decoder *decoder);

/* The row last handed out (after UNJBIG_ROW), valid until the next call on
 * the decoder; its number in *y (y may be null). Null when there is none. */
UNJBIG_API const unsigned char *unjbig_row(const unjbig_decoder *decoder, uint32_t *y);

/* The header, once UNJBIG_HEADER was returned. */
UNJBIG_API int unjbig_get_header(const unjbig_decoder *decoder, unjbig_header *header);

/* The image the rows come from. */
typedef struct unjbig_image {
    uint32_t width;        /* of the rows handed out: the layer decoded */
    uint32_t height;       /* rows of the image; for a stream of unknown length the rows
                              so far until its height is known */
    uint32_t planes;       /* P */
    uint32_t layer;        /* the resolution layer decoded: D, or below under max size */
    int form;              /* the form of the rows (never UNJBIG_FORM_AUTO) */
    size_t row_bytes;      /* bytes of each row */
    int height_known;      /* 0 while a stream of unknown length has not said its
                              height; rows past the height it finally says are not
                              part of the image */
} unjbig_image;

/* The image, once UNJBIG_HEADER was returned; the height is final after
 * UNJBIG_DONE. */
UNJBIG_API int unjbig_get_image(const unjbig_decoder *decoder, unjbig_image *image);

/* After UNJBIG_HEADER: the most memory the decoder will hold for this
 * image with the settings as they are now, in bytes, as
 * unjbig_set_memory_limit counts it; UINT64_MAX when too large to count.
 * Rows of a stream of unknown length are not held, unless its planes are
 * merged or continuations are on. With threads, the input (held whole
 * until it ends) comes on top. */
UNJBIG_API uint64_t unjbig_memory_needed(const unjbig_decoder *decoder);

#ifdef __cplusplus
}
#endif

#endif
