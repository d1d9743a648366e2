// Decoding to memory, in one process: our decoder through the library's
// public API against JBIG-KIT's, both given the whole input already in
// memory, without any start-up or output around them.
//
//   bench_in_memory check in.jbg [-l]         the same pixels from both, or exit 1
//   bench_in_memory time in.jbg ROUNDS [-l] [-t THREADS]
//   bench_in_memory library in.jbg [-t THREADS]  one decode each, for callgrind
//   bench_in_memory reference in.jbg [-l]        (--toggle-collect=bench_*_decode)
//
// The library: unjbig_decode over the whole input, the image written into
// a buffer of the caller's (unjbig_set_image_buffer) as soon as the header
// has come, then unjbig_finish. The reference: jbg_dec_in over the whole
// input, then jbg_dec_getimage, or for several planes jbg_dec_merge_planes
// into a buffer of the caller's. A stream of unknown length, which the full
// decoder cannot hold, and with -l any single-layer image of one plane go
// to the line decoder (jbg85_dec_in over the whole input, jbg85_dec_end)
// instead; the height of such a stream is not known before its end, so on
// both sides its rows are copied as they come into a buffer that grows by
// doubling. A timed decode runs from making the decoder to the image in
// memory; freeing it is not timed.
//
// "time" prints one line per round after one warm-up of each, the order
// alternating from round to round: "library reference" wall time, then
// the same in processor time (the process's: with threads, theirs
// summed), nanoseconds. Processor time leaves out the time other programs
// held the CPU, which on a busy machine swings wall time by tens of
// percent. A round decodes a small image as many times as take about
// 100 ms, and gives the mean: on a shared machine a round of one short
// decode is at the mercy of whatever else ran in that moment. Nothing
// here is a test.
#include "unjbig.h"

// JBIG-KIT's headers declare C functions without saying so.
extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_in_memory: %s\n", what.c_str());
    std::exit(1);
}

long long now_ns(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A decoded image: its rows one after another, as PBM or PGM rows have
// them (gray of more than 8 planes two bytes a pixel, the high one first).
struct image {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t room = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned planes = 0;
    void* owner = nullptr; // what frees bytes, when it is not free()
};

// Rows as they come, into a buffer that grows by doubling.
void append(image& out, const unsigned char* row, std::size_t bytes)
{
    if (out.size + bytes > out.room) {
        out.room = std::max(out.room * 2, out.size + bytes);
        out.bytes = static_cast<unsigned char*>(std::realloc(out.bytes, out.room));
        if (out.bytes == nullptr)
            fail("out of memory");
    }
    std::memcpy(out.bytes + out.size, row, bytes);
    out.size += bytes;
}

struct input {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> line_bytes; // the header as the line decoder takes it
    unjbig_header header {};
    bool line = false; // the line decoder is the reference
    unsigned threads = 1;
};

void release(image& out)
{
    if (out.owner != nullptr) {
        jbg_dec_free(static_cast<jbg_dec_state*>(out.owner));
        delete static_cast<jbg_dec_state*>(out.owner);
    } else {
        std::free(out.bytes);
    }
    out = image {};
}

int take_line(const jbg85_dec_state*, unsigned char* row, std::size_t bytes, unsigned long, void* target)
{
    append(*static_cast<image*>(target), row, bytes);
    return 0;
}

void collect_merged(unsigned char* start, std::size_t bytes, void* target)
{
    auto& out = *static_cast<image*>(target);
    std::memcpy(out.bytes + out.size, start, bytes);
    out.size += bytes;
}

}

// The timed functions, under plain names for callgrind's --toggle-collect.
extern "C" __attribute__((noinline)) void bench_library_decode(const input& in, image& out)
{
    unjbig_decoder* decoder = nullptr;
    if (unjbig_create(nullptr, &decoder) != UNJBIG_DONE || unjbig_set_threads(decoder, in.threads) != UNJBIG_DONE)
        fail("cannot make a decoder");
    const unsigned char* next = in.bytes.data();
    std::size_t left = in.bytes.size();
    unjbig_image shape {};
    int result;
    do {
        std::size_t taken = 0;
        result = unjbig_decode(decoder, next, left, &taken);
        next += taken;
        left -= taken;
        if (result == UNJBIG_HEADER) {
            unjbig_get_image(decoder, &shape);
            out.width = shape.width;
            out.planes = shape.planes;
            if (shape.height_known) {
                out.height = shape.height;
                out.size = shape.row_bytes * shape.height;
                out.bytes = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(out.size, 1)));
                if (out.bytes == nullptr ||
                    unjbig_set_image_buffer(decoder, out.bytes, out.size, shape.row_bytes) != UNJBIG_DONE)
                    fail("cannot give the decoder its image buffer");
            }
        } else if (result == UNJBIG_ROW) {
            append(out, unjbig_row(decoder, nullptr), shape.row_bytes);
        }
    } while (result == UNJBIG_HEADER || result == UNJBIG_ROW);
    if (result == UNJBIG_NEED_INPUT)
        while ((result = unjbig_finish(decoder)) == UNJBIG_ROW)
            append(out, unjbig_row(decoder, nullptr), shape.row_bytes);
    if (result != UNJBIG_DONE)
        fail(std::string("the library: ") + unjbig_error_text(result));
    if (!shape.height_known) {
        unjbig_get_image(decoder, &shape);
        out.height = shape.height;
        out.size = shape.row_bytes * shape.height; // rows past the final height are not the image's
    }
    unjbig_destroy(decoder);
}

extern "C" __attribute__((noinline)) void bench_reference_decode(const input& in, image& out)
{
    if (in.line) {
        const std::size_t row_bytes = (in.header.width + 7) / 8;
        std::vector<unsigned char> rows(3 * row_bytes);
        jbg85_dec_state state;
        jbg85_dec_init(&state, rows.data(), rows.size(), take_line, &out);
        auto* next = const_cast<unsigned char*>(in.line_bytes.data());
        std::size_t left = in.line_bytes.size();
        int result = JBG_EAGAIN;
        while (left > 0 && result == JBG_EAGAIN) {
            std::size_t used = 0;
            result = jbg85_dec_in(&state, next, left, &used);
            next += used;
            left -= used;
        }
        if (result == JBG_EAGAIN)
            result = jbg85_dec_end(&state);
        if (result != JBG_EOK)
            fail(std::string("the line decoder: ") + jbg85_strerror(result));
        out.width = jbg85_dec_getwidth(&state);
        out.height = jbg85_dec_getheight(&state);
        out.planes = 1;
        return;
    }
    auto* state = new jbg_dec_state;
    jbg_dec_init(state);
    jbg_dec_maxsize(state, static_cast<unsigned long>(-1), static_cast<unsigned long>(-1));
    std::size_t used = 0;
    int result = jbg_dec_in(state, const_cast<unsigned char*>(in.bytes.data()), in.bytes.size(), &used);
    if (result != JBG_EOK || used != in.bytes.size())
        fail(std::string("the full decoder: ") + jbg_strerror(result));
    out.width = jbg_dec_getwidth(state);
    out.height = jbg_dec_getheight(state);
    out.planes = jbg_dec_getplanes(state);
    if (out.planes == 1) {
        out.bytes = jbg_dec_getimage(state, 0);
        out.size = jbg_dec_getsize(state);
        out.owner = state;
        return;
    }
    out.room = jbg_dec_getsize_merged(state);
    out.bytes = static_cast<unsigned char*>(std::malloc(out.room));
    if (out.bytes == nullptr)
        fail("out of memory");
    jbg_dec_merge_planes(state, 1, collect_merged, &out);
    jbg_dec_free(state);
    delete state;
}

namespace {

// Wall and processor time of a decode, in nanoseconds: the mean of repeats.
struct times {
    long long wall = 0;
    long long cpu = 0;
};

times timed(void (*decode)(const input&, image&), const input& in, int repeats)
{
    times total;
    for (int i = 0; i < repeats; ++i) {
        image out;
        const long long wall = now_ns(CLOCK_MONOTONIC);
        const long long cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        decode(in, out);
        total.cpu += now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        total.wall += now_ns(CLOCK_MONOTONIC) - wall;
        release(out);
    }
    return {total.wall / repeats, total.cpu / repeats};
}

// The library's gray samples of more than 8 planes are in the machine's
// byte order; the reference's, as PGM's, the high byte first.
bool same_pixels(const image& ours, const image& theirs)
{
    if (ours.width != theirs.width || ours.height != theirs.height || ours.planes != theirs.planes ||
        ours.size != theirs.size)
        return false;
    if (ours.planes <= 8)
        return std::memcmp(ours.bytes, theirs.bytes, ours.size) == 0;
    for (std::size_t i = 0; i + 1 < ours.size; i += 2) {
        std::uint16_t sample;
        std::memcpy(&sample, ours.bytes + i, sizeof sample);
        if (theirs.bytes[i] != sample >> 8 || theirs.bytes[i + 1] != (sample & 0xFF))
            return false;
    }
    return true;
}

input read_input(const char* path)
{
    input in;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        fail(std::string("cannot open ") + path);
    unsigned char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        in.bytes.insert(in.bytes.end(), block, block + got);
    std::fclose(file);
    if (in.bytes.size() < UNJBIG_HEADER_SIZE)
        fail("no header");
    unjbig_parse_header(in.bytes.data(), &in.header);
    // The full decoder cannot hold a height of unknown length.
    in.line = in.header.height == UNJBIG_UNKNOWN_HEIGHT;
    // The line decoder takes no order bits nor DP options, which change
    // nothing for a single-layer image.
    in.line_bytes = in.bytes;
    in.line_bytes[18] = 0;
    in.line_bytes[19] &= ~(JBG_TPDON | JBG_DPON | JBG_DPPRIV | JBG_DPLAST);
    return in;
}

}

int main(int argc, char** argv)
{
    if (argc < 3)
        fail("usage: bench_in_memory check|time|library|reference in.jbg [ROUNDS] [-l] [-t THREADS]");
    const std::string mode = argv[1];
    input in = read_input(argv[2]);
    int rounds = 0;
    int at = 3;
    if (mode == "time") {
        rounds = at < argc ? std::atoi(argv[at++]) : 0;
        if (rounds < 1)
            fail("time wants a positive count of rounds");
    }
    for (; at < argc; ++at) {
        const std::string option = argv[at];
        if (option == "-l") {
            if (in.header.planes != 1 || in.header.highest_layer != 0)
                fail("the line decoder takes single-layer images of one plane only");
            in.line = true;
        } else if (option == "-t" && at + 1 < argc) {
            in.threads = static_cast<unsigned>(std::atoi(argv[++at]));
        } else {
            fail("unknown option " + option);
        }
    }

    if (mode == "library" || mode == "reference") {
        image out;
        (mode == "library" ? bench_library_decode : bench_reference_decode)(in, out);
        std::printf("%lu x %lu, %u planes\n", static_cast<unsigned long>(out.width),
                    static_cast<unsigned long>(out.height), out.planes);
        release(out);
        return 0;
    }
    if (mode == "check") {
        image ours, theirs;
        bench_library_decode(in, ours);
        bench_reference_decode(in, theirs);
        if (!same_pixels(ours, theirs))
            fail("the library's image differs from the reference's");
        std::printf("%lu x %lu, %u planes, %u layers: the same pixels\n",
                    static_cast<unsigned long>(ours.width), static_cast<unsigned long>(ours.height),
                    ours.planes, in.header.highest_layer - in.header.lowest_layer + 1);
        release(ours);
        release(theirs);
        return 0;
    }
    if (mode != "time")
        fail("unknown mode " + mode);

    // The warm-up, which also sets how many decodes make a round.
    long long first = std::max(timed(bench_reference_decode, in, 1).cpu, 1LL);
    timed(bench_library_decode, in, 1);
    const int repeats = static_cast<int>(std::clamp(100000000LL / first, 1LL, 10000LL));
    for (int round = 0; round < rounds; ++round) {
        times ours, theirs;
        if (round % 2 == 0) {
            ours = timed(bench_library_decode, in, repeats);
            theirs = timed(bench_reference_decode, in, repeats);
        } else {
            theirs = timed(bench_reference_decode, in, repeats);
            ours = timed(bench_library_decode, in, repeats);
        }
        std::printf("%lld %lld %lld %lld\n", ours.wall, theirs.wall, ours.cpu, theirs.cpu);
    }
    return 0;
}
