// The work of bench_line_floor (bench/floor.c built with LINE_FLOOR) done
// with our plane decoder: the input read in 8192-byte blocks, each row
// written as it comes (for an image of variable length, VLENGTH, the rows
// kept and written once at the end), a PBM (P4) out. A progressive image
// of one plane goes through our layer decoder, its last layer's rows
// written as they come: the same work as bench_floor's on it.
//
//   bench_own_decoder in.jbg [out.pbm]      (standard output without out.pbm)
#include "conversion/plane_decoder/layer_decoder.h"
#include "conversion/plane_decoder/plane_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_own_decoder: %s\n", what);
    std::exit(1);
}

struct file_blocks {
    std::FILE* in;
    unsigned char block[8192];
};

bool next_block(byte_feed& feed)
{
    auto* source = static_cast<file_blocks*>(feed.owner);
    std::size_t got = std::fread(source->block, 1, sizeof source->block, source->in);
    if (got == 0)
        return false;
    feed.next = source->block;
    feed.end = source->block + got;
    return true;
}

// Rows kept grow as the floor's do (realloc, doubling), so that both
// programs meet the same memory.
struct row_sink {
    std::FILE* out;
    std::size_t row_bytes;
    bool keep;
    unsigned char* kept;
    std::size_t filled;
    std::size_t room;
};

bool take_row(void* owner, const unsigned char* row, std::uint32_t)
{
    auto* sink = static_cast<row_sink*>(owner);
    if (!sink->keep)
        return std::fwrite(row, 1, sink->row_bytes, sink->out) == sink->row_bytes;
    if (sink->filled + sink->row_bytes > sink->room) {
        sink->room = sink->room * 2 + sink->row_bytes;
        sink->kept = static_cast<unsigned char*>(std::realloc(sink->kept, sink->room));
        if (sink->kept == nullptr)
            fail("out of memory");
    }
    std::memcpy(sink->kept + sink->filled, row, sink->row_bytes);
    sink->filled += sink->row_bytes;
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
        fail("usage: bench_own_decoder in.jbg [out.pbm]");
    static file_blocks source;
    source.in = std::fopen(argv[1], "rb");
    std::FILE* out = argc == 3 ? std::fopen(argv[2], "wb") : stdout;
    if (source.in == nullptr || out == nullptr)
        fail("cannot open a file");
    std::size_t got = std::fread(source.block, 1, sizeof source.block, source.in);
    if (got < bih_size)
        fail("no header");
    bih header = read_bih(source.block);
    bool layers = header.planes == 1 && layer_decoder_takes(header);
    if (!layers && !plane_decoder_takes(header))
        fail("not an image this decoder takes");
    std::size_t buffer_bytes = layers ? layer_decoder_buffer_bytes(header, header.highest_layer)
                                      : plane_decoder_buffer_bytes(header);
    auto* buffer = static_cast<unsigned char*>(buffer_bytes != SIZE_MAX ? std::malloc(buffer_bytes) : nullptr);
    if (buffer == nullptr)
        fail("out of memory");
    row_sink sink {out, row_bytes(header.width), (header.options & JBG_VLENGTH) != 0, nullptr, 0, 0};
    if (!sink.keep)
        std::fprintf(out, "P4\n%lu %lu\n", static_cast<unsigned long>(header.width),
                     static_cast<unsigned long>(header.height));
    byte_feed feed;
    feed.next = source.block + bih_size;
    feed.end = source.block + got;
    feed.refill = next_block;
    feed.owner = &source;
    static plane_decoder decoder;
    static layer_decoder progressive;
    int result;
    if (layers) {
        layer_decoder_start(progressive, header, header.highest_layer, buffer, take_row, &sink);
        result = layer_decoder_run(progressive, feed);
    } else {
        plane_decoder_start(decoder, header, buffer, take_row, &sink);
        result = plane_decoder_run(decoder, feed);
    }
    if (result != JBG_EOK)
        fail(result == plane_decoder_stopped ? "write failed" : jbg_strerror(result));
    if (sink.keep) {
        std::fprintf(out, "P4\n%lu %lu\n", static_cast<unsigned long>(header.width),
                     static_cast<unsigned long>(plane_decoder_height(decoder)));
        if (std::fwrite(sink.kept, 1, sink.filled, out) != sink.filled)
            fail("write failed");
    }
    if (std::fclose(out) != 0)
        fail("write failed");
    std::free(buffer);
    return 0;
}
