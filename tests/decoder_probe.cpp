// Feeds a byte stream (standard input) to JBIG-KIT's full decoder, a chunk
// at a time, and prints what the library allocated at every step. Run it
// with malloc_counter preloaded: the counter watches the library's code.
//
//   decoder_probe [--chunk N] [--merge]  <input
//
// One line for every jbg_dec_in call that allocated or freed anything or
// did not ask for more input, then one line for the end, for the merge of
// the planes (--merge, after a finished image) and for jbg_dec_free:
//
//   in <bytes consumed so far> <result> <held before> <peak in the call> <held after>
//   end <result> <held>
//   merge <held before> <peak in the call> <held after>
//   free <held after>
#include "jbig_kit.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

struct counter {
    std::size_t (*current)();
    std::size_t (*peak)();
    std::size_t (*calls)();
    void (*reset_peak)();
};

template <typename function>
function find(const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "decoder_probe: %s not found: preload malloc_counter\n", name);
        std::exit(2);
    }
    return reinterpret_cast<function>(symbol);
}

void discard(unsigned char*, std::size_t, void*) {}

}

int main(int argc, char** argv)
{
    std::size_t chunk = 1;
    bool merge = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--merge") == 0) {
            merge = true;
        } else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            chunk = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: decoder_probe [--chunk N] [--merge] <input\n");
            return 2;
        }
    }
    if (chunk == 0)
        chunk = 1;
    auto watch = find<int (*)(const void*)>("malloc_counter_watch");
    counter count {find<std::size_t (*)()>("malloc_counter_current"),
                   find<std::size_t (*)()>("malloc_counter_peak"),
                   find<std::size_t (*)()>("malloc_counter_calls"),
                   find<void (*)()>("malloc_counter_reset_peak")};
    // Lines in step with the counter's trace on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    if (watch(reinterpret_cast<const void*>(&jbg_dec_in)) == 0) {
        std::fprintf(stderr, "decoder_probe: the library's code was not found\n");
        return 2;
    }

    jbg_dec_state state;
    jbg_dec_init(&state);
    std::size_t fed = 0;
    int result = JBG_EAGAIN;
    while (fed < input.size() && (result == JBG_EAGAIN || result == JBG_EOK)) {
        std::size_t length = input.size() - fed < chunk ? input.size() - fed : chunk;
        std::size_t before = count.current();
        std::size_t calls = count.calls();
        count.reset_peak();
        std::size_t consumed = 0;
        result = jbg_dec_in(&state, reinterpret_cast<unsigned char*>(input.data() + fed),
                            length, &consumed);
        fed += consumed;
        if (count.calls() != calls || result != JBG_EAGAIN)
            std::printf("in %zu %d %zu %zu %zu\n", fed, result, before, count.peak(),
                        count.current());
        if (consumed == 0 && result == JBG_EOK)
            break;
    }
    std::printf("end %d %zu\n", result, count.current());
    if (merge && result == JBG_EOK) {
        std::size_t before = count.current();
        count.reset_peak();
        jbg_dec_merge_planes(&state, 1, discard, nullptr);
        std::printf("merge %zu %zu %zu\n", before, count.peak(), count.current());
    }
    jbg_dec_free(&state);
    std::printf("free %zu\n", count.current());
    return 0;
}
