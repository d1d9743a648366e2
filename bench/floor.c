/* The floor of the benchmark: the least any converter must do. It decodes
 * the input exactly as unjbig feeds its decoder (8192-byte blocks into
 * jbg_dec_in) and writes the decoded plane, or the buffer filled by
 * jbg_dec_merge_planes, as PBM or PGM with one write and no per-pixel work.
 * Built as bench_line_floor (LINE_FLOOR) it is the floor of single-layer
 * bi-level images instead: the
 * line decoder (jbg85_dec_in, the same blocks) with each row written as it
 * comes, or, for an image of variable length (VLENGTH), the rows kept and
 * written once at the end. Written in C so that no language runtime beyond
 * libc is loaded.
 *
 *   bench_floor in.jbg [out.pnm]      (standard output without out.pnm)
 *   bench_line_floor in.jbg [out.pnm] */
#include <jbig.h>
#include <jbig85.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct merged {
    unsigned char *bytes;
    size_t filled;
};

static void collect(unsigned char *start, size_t len, void *target)
{
    struct merged *m = target;
    memcpy(m->bytes + m->filled, start, len);
    m->filled += len;
}

static void fail(const char *what)
{
    fprintf(stderr, "bench_floor: %s\n", what);
    exit(1);
}

struct rows {
    FILE *out;
    int keep;
    unsigned char *kept;
    size_t filled, room;
};

static int take_row(const struct jbg85_dec_state *s, unsigned char *row,
                    size_t len, unsigned long y, void *target)
{
    struct rows *r = target;
    (void)s;
    (void)y;
    if (!r->keep)
        return fwrite(row, 1, len, r->out) == len ? 0 : 1;
    if (r->filled + len > r->room) {
        r->room = r->room * 2 + len;
        r->kept = realloc(r->kept, r->room);
        if (r->kept == NULL)
            fail("out of memory");
    }
    memcpy(r->kept + r->filled, row, len);
    r->filled += len;
    return 0;
}

/* The line decoder takes no order bits and no DP options, which change
 * nothing for a single-layer image: the header it is shown has them
 * cleared. (No private DP table in the benchmark's inputs.) */
static int line_floor(FILE *in, FILE *out)
{
    unsigned char *block = malloc(8192);
    size_t got = fread(block, 1, 8192, in);
    if (block == NULL || got < 20)
        fail("no header");
    block[18] = 0;
    block[19] &= ~(0x10 | 0x04 | 0x02 | 0x01);
    unsigned long width = ((unsigned long)block[4] << 24) | (block[5] << 16) |
                          (block[6] << 8) | block[7];
    unsigned long height = ((unsigned long)block[8] << 24) | (block[9] << 16) |
                           (block[10] << 8) | block[11];
    size_t bytes_per_row = (width + 7) / 8;
    unsigned char *buffer = malloc(3 * bytes_per_row);
    struct rows r = {out, (block[19] & JBG_VLENGTH) != 0, NULL, 0, 0};
    if (buffer == NULL)
        fail("out of memory");
    if (!r.keep)
        fprintf(out, "P4\n%lu %lu\n", width, height);
    struct jbg85_dec_state state;
    jbg85_dec_init(&state, buffer, 3 * bytes_per_row, take_row, &r);
    int result = JBG_EAGAIN;
    do {
        unsigned char *cursor = block;
        while (got > 0 && result == JBG_EAGAIN) {
            size_t used = 0;
            result = jbg85_dec_in(&state, cursor, got, &used);
            cursor += used;
            got -= used;
        }
    } while (result == JBG_EAGAIN && (got = fread(block, 1, 8192, in)) > 0);
    if (result == JBG_EAGAIN)
        result = jbg85_dec_end(&state);
    if (result != JBG_EOK)
        fail(jbg85_strerror(result));
    if (r.keep) {
        fprintf(out, "P4\n%lu %lu\n", width, jbg85_dec_getheight(&state));
        if (fwrite(r.kept, 1, r.filled, out) != r.filled)
            fail("write failed");
    }
    if (fclose(out) != 0)
        fail("write failed");
    return 0;
}

int main(int argc, char **argv)
{
#ifdef LINE_FLOOR
    int line = 1;
#else
    int line = 0;
#endif
    if (argc < 2 || argc > 3)
        fail("usage: bench_floor in.jbg [out.pnm]");
    FILE *in = fopen(argv[1], "rb");
    FILE *out = argc == 3 ? fopen(argv[2], "wb") : stdout;
    if (in == NULL || out == NULL)
        fail("cannot open a file");
    if (line)
        return line_floor(in, out);

    struct jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, (unsigned long)-1, (unsigned long)-1);
    unsigned char *block = malloc(8192);
    if (block == NULL)
        fail("out of memory");
    int result = JBG_EAGAIN;
    size_t got;
    while ((result == JBG_EAGAIN || result == JBG_EOK) &&
           (got = fread(block, 1, 8192, in)) > 0) {
        unsigned char *cursor = block;
        while (got > 0 && (result == JBG_EAGAIN || result == JBG_EOK)) {
            size_t used = 0;
            result = jbg_dec_in(&state, cursor, got, &used);
            if (used == 0)
                break;
            cursor += used;
            got -= used;
        }
    }
    if (result != JBG_EOK && result != JBG_EOK_INTR)
        fail(jbg_strerror(result));

    unsigned long width = jbg_dec_getwidth(&state);
    unsigned long height = jbg_dec_getheight(&state);
    int planes = jbg_dec_getplanes(&state);
    const unsigned char *image;
    size_t size;
    if (planes == 1) {
        fprintf(out, "P4\n%lu %lu\n", width, height);
        image = jbg_dec_getimage(&state, 0);
        size = jbg_dec_getsize(&state);
    } else {
        fprintf(out, "P5\n%lu %lu\n%lu\n", width, height,
                (1UL << planes) - 1);
        struct merged m = {malloc(jbg_dec_getsize_merged(&state)), 0};
        if (m.bytes == NULL)
            fail("out of memory");
        jbg_dec_merge_planes(&state, 1, collect, &m);
        image = m.bytes;
        size = m.filled;
    }
    if (fwrite(image, 1, size, out) != size || fclose(out) != 0)
        fail("write failed");
    jbg_dec_free(&state);
    return 0;
}
