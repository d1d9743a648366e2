/* SPDX-License-Identifier: MIT */
/* unjbig_to_pnm: decodes a JBIG image to PBM, or to PGM when it has
 * several bit planes, with libunjbig. Each row is written as it comes; the
 * rows of a stream of unknown length wait in a temporary file until its
 * height, which the PNM header needs, is known.
 *   unjbig_to_pnm [input.jbg] > output.pnm    (no input: standard input) */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unjbig.h>

static unjbig_image image;
static FILE *rows; /* standard output, or the temporary file */

static void write_header(void)
{
    if (image.planes == 1)
        printf("P4\n%u %u\n", image.width, image.height);
    else
        printf("P5\n%u %u\n%lu\n", image.width, image.height, (1ul << image.planes) - 1);
}

/* PGM wants 16-bit samples most significant byte first. */
static void write_row(const unsigned char *row)
{
    size_t i;
    uint16_t sample;
    if (image.form != UNJBIG_FORM_GRAY16) {
        fwrite(row, 1, image.row_bytes, rows);
        return;
    }
    for (i = 0; i < image.row_bytes; i += 2) {
        memcpy(&sample, row + i, 2);
        putc(sample >> 8, rows);
        putc(sample & 0xff, rows);
    }
}

int main(int argc, char **argv)
{
    FILE *in = argc > 1 ? fopen(argv[1], "rb") : stdin;
    unsigned char chunk[8192];
    unjbig_decoder *decoder = NULL;
    int result = in != NULL ? unjbig_create(NULL, &decoder) : UNJBIG_ERR_ARGUMENT, finished = 0;
    int c;
    while (result >= 0 && !finished) {
        size_t size = fread(chunk, 1, sizeof chunk, in), taken = 0;
        const unsigned char *next = chunk;
        finished = size == 0; /* then unjbig_finish decodes what is left */
        do {
            result = finished ? unjbig_finish(decoder) : unjbig_decode(decoder, next, size, &taken);
            next += taken;
            size -= taken;
            if (result == UNJBIG_HEADER) { /* the image's size and form are known */
                unjbig_get_image(decoder, &image);
                rows = image.height_known ? stdout : tmpfile();
                if (rows == stdout)
                    write_header();
                else if (rows == NULL)
                    result = UNJBIG_ERR_NO_MEMORY;
            } else if (result == UNJBIG_ROW) {
                write_row(unjbig_row(decoder, NULL));
            }
        } while (result == UNJBIG_HEADER || result == UNJBIG_ROW);
    }
    if (result == UNJBIG_DONE && rows != stdout) { /* the height came at the end */
        size_t left;
        unjbig_get_image(decoder, &image);
        write_header();
        rewind(rows);
        for (left = image.height * image.row_bytes; left > 0 && (c = getc(rows)) != EOF; --left)
            putchar(c);
    }
    if (in == NULL)
        perror(argv[1]);
    else if (result < 0)
        fprintf(stderr, "unjbig_to_pnm: %s\n", unjbig_error_text(result));
    unjbig_destroy(decoder);
    return result == UNJBIG_DONE && fflush(stdout) == 0 ? 0 : 1;
}
