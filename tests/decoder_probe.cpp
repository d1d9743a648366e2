// Feeds bytes (standard input) to JBIG-KIT's full decoder and prints what
// the library allocated. Run it with malloc_counter preloaded: the counter
// watches the library's code.
//
//   decoder_probe [--chunk N] [--merge] [--maxsize X Y] <input
//
// Feeds the input N bytes a call (default 1), to a decoder limited by
// jbg_dec_maxsize when --maxsize is given. One line for every
// jbg_dec_in call that allocated or freed anything or did not ask for more
// input, then one for the end, for the merge of the planes (--merge, after
// a finished image) and for jbg_dec_free:
//
//   in <bytes consumed so far> <result> <held before> <peak in the call> <held after>
//   end <result> <held>
//   merge <held before> <peak in the call> <held after>
//   free <held after>
//
//   decoder_probe --headers LENGTH [--limit BYTES] <input
//
// The input is a first image of LENGTH bytes (maybe none) and then 20-byte
// headers: each goes to a fresh decoder after the whole first image, and
// gives one line:
//
//   header <index from 0> <result> <bytes allocated for it at most>
//
// --limit sets the address-space limit of the probe (a test's sanitizer
// runtime cannot run under one until it execs the probe), so that a
// header the decoder takes and allocates too much for ends it with
// abort().
#include "conversion/library/jbig_kit.h"

#include <dlfcn.h>
#include <sys/resource.h>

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

int feed(jbg_dec_state& state, std::string& input, std::size_t from, std::size_t length,
         std::size_t& consumed)
{
    consumed = 0;
    return jbg_dec_in(&state, reinterpret_cast<unsigned char*>(input.data() + from), length,
                      &consumed);
}

struct size_limit {
    bool set = false;
    unsigned long width = 0;
    unsigned long height = 0;
};

void trace_steps(const counter& count, std::string& input, std::size_t chunk, bool merge,
                 size_limit limit)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    if (limit.set)
        jbg_dec_maxsize(&state, limit.width, limit.height);
    std::size_t fed = 0;
    int result = JBG_EAGAIN;
    while (fed < input.size() && (result == JBG_EAGAIN || result == JBG_EOK)) {
        std::size_t length = input.size() - fed < chunk ? input.size() - fed : chunk;
        std::size_t before = count.current();
        std::size_t calls = count.calls();
        count.reset_peak();
        std::size_t consumed;
        result = feed(state, input, fed, length, consumed);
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
}

int try_headers(const counter& count, std::string& input, std::size_t first_length)
{
    if (first_length > input.size())
        return 2;
    for (std::size_t at = first_length, index = 0; at + 20 <= input.size(); at += 20, ++index) {
        jbg_dec_state state;
        jbg_dec_init(&state);
        std::size_t fed = 0;
        int result = JBG_EOK;
        while (fed < first_length && (result == JBG_EAGAIN || result == JBG_EOK)) {
            std::size_t consumed;
            result = feed(state, input, fed, first_length - fed, consumed);
            fed += consumed;
            if (consumed == 0)
                break;
        }
        if (fed != first_length || result != JBG_EOK) {
            std::fprintf(stderr, "decoder_probe: the first image does not decode\n");
            return 1;
        }
        std::size_t before = count.current();
        count.reset_peak();
        std::size_t consumed;
        result = feed(state, input, at, 20, consumed);
        std::printf("header %zu %d %zu\n", index, result, count.peak() - before);
        jbg_dec_free(&state);
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    std::size_t chunk = 1;
    bool merge = false;
    bool headers = false;
    std::size_t first_length = 0;
    size_limit limit;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--merge") == 0) {
            merge = true;
        } else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            chunk = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--maxsize") == 0 && i + 2 < argc) {
            limit.set = true;
            limit.width = std::strtoul(argv[++i], nullptr, 10);
            limit.height = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--headers") == 0 && i + 1 < argc) {
            headers = true;
            first_length = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            rlim_t bytes = std::strtoul(argv[++i], nullptr, 10);
            rlimit limit {bytes, bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                std::perror("decoder_probe: setrlimit");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: decoder_probe [--chunk N] [--merge] [--maxsize X Y] <input\n"
                                 "       decoder_probe --headers LENGTH [--limit BYTES] <input\n");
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
    if (headers)
        return try_headers(count, input, first_length);
    trace_steps(count, input, chunk, merge, limit);
    return 0;
}
