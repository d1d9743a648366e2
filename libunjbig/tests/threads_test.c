/* SPDX-License-Identifier: MIT */
/* Two decoders on two threads at once give the rows of the image (the
 * ThreadSanitizer build runs this too).
 *   threads_test DATA */
#define _POSIX_C_SOURCE 200809L
#include "checks.h"
#include "test_support.h"

#include <pthread.h>
#include <string.h>

enum { threads = 2 };

/* One thread's work: every image, in chunks of a size of its own, with
 * planes decoded by threads of the decoder's own where it has them. */
typedef struct work {
    const test_image *images;
    size_t chunk;
    outcome outcomes[16];
} work;

static void *decode_all(void *argument)
{
    work *w = argument;
    size_t i;
    for (i = 0; i < test_image_count; ++i) {
        settings s;
        memset(&s, 0, sizeof s);
        s.chunk = w->chunk;
        s.threads = 2;
        w->outcomes[i] = decode(&w->images[i].bie, &s);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    test_image images[16];
    work works[threads];
    pthread_t ids[threads];
    size_t i, t;
    check(argc > 1 && test_image_count <= 16, "usage: threads_test DATA");
    if (failed_checks != 0)
        return checks_status();
    for (i = 0; i < test_image_count; ++i)
        images[i] = load_image(argv[1], test_images[i]);
    for (t = 0; t < threads; ++t) {
        memset(&works[t], 0, sizeof works[t]);
        works[t].images = images;
        works[t].chunk = t == 0 ? 7 : 0;
        check(pthread_create(&ids[t], NULL, decode_all, &works[t]) == 0, "no thread %zu", t);
    }
    for (t = 0; t < threads; ++t)
        pthread_join(ids[t], NULL);
    for (i = 0; i < test_image_count; ++i) {
        byte_array want = picture_rows(&images[i].expected, auto_form(images[i].expected.planes), 0);
        for (t = 0; t < threads; ++t) {
            outcome *o = &works[t].outcomes[i];
            check(o->result == UNJBIG_DONE && o->in_order && o->rows.size == want.size &&
                      memcmp(o->rows.data, want.data, want.size) == 0,
                  "%s on thread %zu: %s, %zu row bytes", images[i].name, t,
                  unjbig_error_text(o->result), o->rows.size);
            outcome_free(o);
        }
        byte_array_free(&want);
        image_free(&images[i]);
    }
    return checks_status();
}
