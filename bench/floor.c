/* The floor of the benchmark: the least any converter must do. It decodes
 * the input exactly as unjbig feeds its decoder (8192-byte blocks into
 * jbg_dec_in) and writes the decoded plane, or the buffer filled by
 * jbg_dec_merge_planes, as PBM or PGM with one write and no per-pixel work.
 * Written in C so that no language runtime beyond libc is loaded.
 *
 *   bench_floor in.jbg [out.pnm]      (standard output without out.pnm) */
#include <jbig.h>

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

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        fail("usage: bench_floor in.jbg [out.pnm]");
    FILE *in = fopen(argv[1], "rb");
    FILE *out = argc == 3 ? fopen(argv[2], "wb") : stdout;
    if (in == NULL || out == NULL)
        fail("cannot open a file");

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
