// The work of bench_line_floor (bench/floor.c built with LINE_FLOOR) done
// with our decoder through the library's API: the input read in 8192-byte
// blocks, each row written as it comes (for an image of variable length,
// VLENGTH, the rows kept and written once at the end), a PBM (P4) out. A
// progressive image's last layer's rows are written as they come: the same
// work as bench_floor's on it.
//
//   bench_own_decoder in.jbg [out.pbm]      (standard output without out.pbm)
#include "unjbig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_own_decoder: %s\n", what);
    std::exit(1);
}

// Rows kept grow as the floor's do (realloc, doubling), so that both
// hold alike.
struct row_sink {
    std::FILE* out;
    bool keep;
    unsigned char* kept;
    std::size_t filled;
    std::size_t room;
};

void take_row(row_sink& sink, const unsigned char* row, std::size_t bytes)
{
    if (!sink.keep) {
        if (std::fwrite(row, 1, bytes, sink.out) != bytes)
            fail("write failed");
        return;
    }
    if (sink.filled + bytes > sink.room) {
        sink.room = sink.room == 0 ? 65536 : 2 * sink.room;
        sink.kept = static_cast<unsigned char*>(std::realloc(sink.kept, sink.room));
        if (sink.kept == nullptr)
            fail("out of memory");
    }
    std::memcpy(sink.kept + sink.filled, row, bytes);
    sink.filled += bytes;
}

// Hands the decoder's rows to the sink until it needs more input.
int drain(unjbig_decoder* decoder, int result, row_sink& sink)
{
    unjbig_image image {};
    if (result == UNJBIG_HEADER) {
        unjbig_get_image(decoder, &image);
        unjbig_header header {};
        unjbig_get_header(decoder, &header);
        sink.keep = (header.options & UNJBIG_OPTION_VLENGTH) != 0;
        if (!sink.keep)
            std::fprintf(sink.out, "P4\n%lu %lu\n", static_cast<unsigned long>(image.width),
                         static_cast<unsigned long>(image.height));
    }
    if (result == UNJBIG_ROW) {
        unjbig_get_image(decoder, &image);
        take_row(sink, unjbig_row(decoder, nullptr), image.row_bytes);
    }
    return result;
}

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
        fail("usage: bench_own_decoder in.jbg [out.pbm]");
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = argc == 3 ? std::fopen(argv[2], "wb") : stdout;
    if (in == nullptr || out == nullptr)
        fail("cannot open a file");
    unjbig_decoder* decoder = nullptr;
    if (unjbig_create(nullptr, &decoder) != UNJBIG_DONE)
        fail("out of memory");
    unjbig_set_form(decoder, UNJBIG_FORM_PLANE, 0, 1);
    row_sink sink {out, false, nullptr, 0, 0};
    static unsigned char block[8192];
    int result = UNJBIG_NEED_INPUT;
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
        const unsigned char* next = block;
        do {
            std::size_t taken = 0;
            result = drain(decoder, unjbig_decode(decoder, next, got, &taken), sink);
            next += taken;
            got -= taken;
        } while (result == UNJBIG_ROW || result == UNJBIG_HEADER);
        if (result != UNJBIG_NEED_INPUT && result != UNJBIG_DONE)
            break;
    }
    if (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE)
        while ((result = drain(decoder, unjbig_finish(decoder), sink)) == UNJBIG_ROW) {
        }
    if (result != UNJBIG_DONE)
        fail(unjbig_error_text(result));
    if (sink.keep) {
        unjbig_image image {};
        unjbig_get_image(decoder, &image);
        std::fprintf(out, "P4\n%lu %lu\n", static_cast<unsigned long>(image.width),
                     static_cast<unsigned long>(image.height));
        const std::size_t bytes = image.row_bytes * image.height;
        if (std::fwrite(sink.kept, 1, bytes, out) != bytes)
            fail("write failed");
    }
    if (std::fclose(out) != 0)
        fail("write failed");
    unjbig_destroy(decoder);
    std::free(sink.kept);
    return 0;
}
