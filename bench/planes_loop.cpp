// Our plane decoder alone on every plane of a single-layer BIE, one plane
// after the other on one thread, each plane fed piece by piece as the
// tool's planes path feeds it. Prints, per plane, its coded bytes, the
// best of the rounds' times in nanoseconds per pixel, and a checksum of its
// rows (the same for any correct decoder): a way to see what one plane
// costs without the threads, the merge and the write around it.
//
//   bench_planes in.jbg [rounds [plane]]   (default 3 rounds, every plane)
#include "conversion/header/entity_walker.h"
#include "conversion/plane_decoder/plane_decoder.h"
#include "conversion/plane_decoder/plane_pieces.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_planes: %s\n", what);
    std::exit(1);
}

bool sum_row(void* owner, const unsigned char* row, std::uint32_t y)
{
    auto& sum = *static_cast<std::pair<std::uint64_t, std::size_t>*>(owner);
    for (std::size_t i = 0; i < sum.second; ++i)
        sum.first = (sum.first ^ row[i]) * 0x100000001b3ULL + y;
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
        fail("usage: bench_planes in.jbg [rounds [plane]]");
    int rounds = argc >= 3 ? std::atoi(argv[2]) : 3;
    int only = argc == 4 ? std::atoi(argv[3]) : -1;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr || rounds < 1)
        fail("cannot open the input");
    std::vector<unsigned char> bytes;
    unsigned char block[8192];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;)
        bytes.insert(bytes.end(), block, block + got);
    std::fclose(in);
    if (bytes.size() < bih_size)
        fail("no header");
    bih header = read_bih(bytes.data());
    std::vector<std::uint64_t> coded(header.planes);
    if (!plane_decoder_takes(header) || !walk_whole(bytes.data(), bytes.size(), coded.data()))
        fail("not an image this decoder takes whole");
    std::vector<unsigned char> buffer(plane_decoder_buffer_bytes(header));
    static plane_decoder decoder;
    double pixels = double(header.width) * header.height;
    double total = 0;
    for (unsigned p = 0; p < header.planes; ++p) {
        if (only >= 0 && p != static_cast<unsigned>(only))
            continue;
        double best = 0;
        std::pair<std::uint64_t, std::size_t> sum;
        for (int r = 0; r < rounds; ++r) {
            sum = {0, row_bytes(header.width)};
            plane_decoder_start(decoder, header, buffer.data(), sum_row, &sum);
            plane_pieces pieces;
            plane_pieces_start(pieces, bytes.data(), bytes.size(), p);
            auto start = std::chrono::steady_clock::now();
            int result = plane_decoder_run(decoder, pieces.feed);
            auto stop = std::chrono::steady_clock::now();
            if (result != JBG_EOK)
                fail("a plane failed");
            double ns = std::chrono::duration<double, std::nano>(stop - start).count();
            if (r == 0 || ns < best)
                best = ns;
        }
        total += best;
        std::printf("plane %2u  %9llu bytes  %.3f bits/pixel  %6.2f ns/pixel  sum %016llx\n", p,
                    static_cast<unsigned long long>(coded[p]), 8.0 * static_cast<double>(coded[p]) / pixels,
                    best / pixels, static_cast<unsigned long long>(sum.first));
    }
    std::printf("all planes %.1f ms\n", total / 1e6);
    return 0;
}
