// Encodes a PBM or PGM image row by row, as the tool hands its decoded rows
// over, and says what that cost:
//
//   bench_encode pnm|png|tiff INPUT.pnm OUTPUT [options]
//     -l LEVEL   zlib / Deflate level (PNG; TIFF gray)
//     -S STRATEGY  zlib strategy (PNG): 0 default, 1 filtered, 2 Huffman, 3 RLE
//     -f FILTER  PNG filter of gray rows: 0 none .. 4 Paeth, -1 all
//     -s ROWS    TIFF rows per strip (0: the encoder's choice)
//     -w 0|1     compress on a worker thread (1, the default) or not
//     -d MS      spend MS milliseconds of processor time in busy work spread
//                over the rows, in place of the decoder (the tool's own
//                share of a run)
//
// "pnm" writes the rows as binary PBM/PGM through the same output: the
// cost of today's output, to compare with. Prints one line on stdout:
//   FORMAT rows=N bytes=N wall_ms=F encode_ms=F main_cpu_ms=F
//          other_cpu_ms=F finish_ms=F peak_kib=N
// encode_ms is the wall time spent in the encoder's calls on this thread
// (waits for the worker included), main_cpu_ms the processor time of this
// thread (reading, the busy work of -d and its share of encoding),
// other_cpu_ms that of the process's other threads (the worker), and
// finish_ms the wall time of the last call (the worker's last block and
// the end of the file). Processor times hardly change when other programs
// take the processors; wall times do. The input is read one row at a
// time, so the peak resident size is the encoder's plus a few rows.
// Nothing here is a test.
#include "conversion/formats/png.h"
#include "conversion/formats/tiff.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double clock_ms(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double now_ms()
{
    return clock_ms(CLOCK_MONOTONIC);
}

// Processor time of this thread, and of the whole process (a worker's
// included): unlike wall time, it does not grow when other programs take
// the processors.
double thread_cpu_ms()
{
    return clock_ms(CLOCK_THREAD_CPUTIME_ID);
}

double process_cpu_ms()
{
    return clock_ms(CLOCK_PROCESS_CPUTIME_ID);
}

// The output: a file with a 64 KiB buffer, as the tool's.
struct file_output {
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
};

bool write_out(void* owner, const void* bytes, std::size_t count)
{
    auto* out = static_cast<file_output*>(owner);
    out->written += count;
    return std::fwrite(bytes, 1, count, out->file) == count;
}

bool patch_out(void* owner, std::uint64_t offset, const void* bytes, std::size_t count)
{
    auto* out = static_cast<file_output*>(owner);
    return fseeko(out->file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fwrite(bytes, 1, count, out->file) == count &&
           fseeko(out->file, 0, SEEK_END) == 0;
}

struct pnm_input {
    std::FILE* file = nullptr;
    bool gray = false;
    unsigned long width = 0, height = 0, maxval = 1;
};

bool read_number(std::FILE* file, unsigned long& value)
{
    int c = std::fgetc(file);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') {
        if (c == '#')
            while (c != '\n' && c != EOF)
                c = std::fgetc(file);
        c = std::fgetc(file);
    }
    if (c < '0' || c > '9')
        return false;
    value = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(file))
        value = value * 10 + static_cast<unsigned long>(c - '0');
    return true; // the one whitespace after the number is consumed
}

bool open_input(const char* name, pnm_input& in)
{
    in.file = std::fopen(name, "rb");
    if (in.file == nullptr)
        return false;
    char magic[2];
    if (std::fread(magic, 1, 2, in.file) != 2 || magic[0] != 'P' ||
        (magic[1] != '4' && magic[1] != '5'))
        return false;
    in.gray = magic[1] == '5';
    return read_number(in.file, in.width) && read_number(in.file, in.height) &&
           (!in.gray || read_number(in.file, in.maxval));
}

int planes_for(unsigned long maxval)
{
    int planes = 0;
    while (planes < 16 && (1ul << planes) - 1 < maxval)
        ++planes;
    return planes;
}

// Busy work standing in for the decoder: a loop of dependent arithmetic,
// as many steps as take the given processor time. Like a decoder's work it
// takes longer on the clock when other programs share the processor.
std::uint64_t busy_steps(std::uint64_t steps)
{
    std::uint64_t v = steps;
    for (std::uint64_t i = 0; i < steps; ++i)
        v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    return v;
}

double steps_per_ms()
{
    const std::uint64_t steps = 4000000;
    const double start = thread_cpu_ms();
    volatile std::uint64_t sink = busy_steps(steps);
    (void)sink;
    return static_cast<double>(steps) / (thread_cpu_ms() - start);
}

}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_encode pnm|png|tiff INPUT.pnm OUTPUT [-l LEVEL] "
                             "[-f FILTER] [-s ROWS] [-w 0|1] [-d MS]\n");
        return 2;
    }
    const char* format = argv[1];
    png_encoder png;
    tiff_encoder tiff;
    double decode_ms = 0;
    for (int i = 4; i + 1 < argc; i += 2) {
        int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "-l") == 0) {
            png.zlib_level = value;
            tiff.deflate_level = value;
        } else if (std::strcmp(argv[i], "-S") == 0) {
            png.zlib_strategy = value;
        } else if (std::strcmp(argv[i], "-f") == 0) {
            png.gray_filter = value;
        } else if (std::strcmp(argv[i], "-s") == 0) {
            tiff.strip_rows = static_cast<std::uint32_t>(value);
        } else if (std::strcmp(argv[i], "-w") == 0) {
            png.use_worker = value != 0;
            tiff.use_worker = value != 0;
        } else if (std::strcmp(argv[i], "-d") == 0) {
            decode_ms = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr, "bench_encode: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    pnm_input in;
    if (!open_input(argv[2], in)) {
        std::fprintf(stderr, "bench_encode: %s is not a binary PBM or PGM image\n", argv[2]);
        return 1;
    }
    file_output out;
    out.file = std::fopen(argv[3], "w+b");
    if (out.file == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    static char buffer[64 << 10];
    std::setvbuf(out.file, buffer, _IOFBF, sizeof buffer);
    byte_sink sink;
    sink.write = write_out;
    sink.patch = patch_out;
    sink.owner = &out;

    image_layout layout;
    layout.width = static_cast<std::uint32_t>(in.width);
    layout.height = static_cast<std::uint32_t>(in.height);
    layout.planes = in.gray ? planes_for(in.maxval) : 1;
    const bool wide = in.maxval > 255;
    const std::size_t in_row_bytes =
        in.gray ? in.width * (wide ? 2 : 1) : row_bytes(in.width);
    std::vector<unsigned char> row(in_row_bytes);
    std::vector<gray_pixel> pixels(in.gray ? in.width : 0);
    std::vector<unsigned char> pnm_row(in_row_bytes);

    const bool to_png = std::strcmp(format, "png") == 0;
    const bool to_tiff = std::strcmp(format, "tiff") == 0;
    if (!to_png && !to_tiff && std::strcmp(format, "pnm") != 0) {
        std::fprintf(stderr, "bench_encode: unknown format %s\n", format);
        return 2;
    }
    const auto decode_steps_per_row = static_cast<std::uint64_t>(
        decode_ms > 0 ? decode_ms * steps_per_ms() / static_cast<double>(in.height) : 0);
    volatile std::uint64_t busy_result = 0;
    const double start = now_ms();
    const double process_cpu_start = process_cpu_ms();
    double main_cpu = thread_cpu_ms();
    double encode_ms = 0;
    double t = now_ms();
    bool ok = true;
    memory_ledger ledger;
    if (to_png) {
        ok = png_begin(png, layout, sink, ledger);
    } else if (to_tiff) {
        ok = tiff_begin(tiff, layout, sink, ledger);
    } else {
        char header[64];
        int n = in.gray ? std::snprintf(header, sizeof header, "P5\n%lu %lu\n%lu\n", in.width,
                                        in.height, in.maxval)
                        : std::snprintf(header, sizeof header, "P4\n%lu %lu\n", in.width,
                                        in.height);
        ok = write_out(&out, header, static_cast<std::size_t>(n));
    }
    encode_ms += now_ms() - t;

    for (unsigned long y = 0; ok && y < in.height; ++y) {
        if (std::fread(row.data(), 1, row.size(), in.file) != row.size()) {
            std::fprintf(stderr, "bench_encode: %s is cut short\n", argv[2]);
            return 1;
        }
        if (in.gray)
            for (unsigned long x = 0; x < in.width; ++x)
                pixels[x].b = wide ? static_cast<std::uint32_t>(row[2 * x] << 8 | row[2 * x + 1])
                                   : row[x];
        // The decoder's share of the row.
        busy_result = busy_result + busy_steps(decode_steps_per_row);
        t = now_ms();
        if (to_png) {
            ok = in.gray ? png_put_gray_row(png, pixels.data()) : png_put_bitmap_row(png, row.data());
        } else if (to_tiff) {
            ok = in.gray ? tiff_put_gray_row(tiff, pixels.data())
                         : tiff_put_bitmap_row(tiff, row.data());
        } else if (in.gray) {
            // The tool's PGM rows: the samples copied out of the pixels.
            for (unsigned long x = 0; x < in.width; ++x) {
                if (wide) {
                    pnm_row[2 * x] = static_cast<unsigned char>(pixels[x].b >> 8);
                    pnm_row[2 * x + 1] = static_cast<unsigned char>(pixels[x].b);
                } else {
                    pnm_row[x] = static_cast<unsigned char>(pixels[x].b);
                }
            }
            ok = write_out(&out, pnm_row.data(), pnm_row.size());
        } else {
            ok = write_out(&out, row.data(), row.size());
        }
        encode_ms += now_ms() - t;
    }
    t = now_ms();
    if (ok && to_png)
        ok = png_finish(png);
    else if (ok && to_tiff)
        ok = tiff_finish(tiff);
    ok = std::fflush(out.file) == 0 && ok;
    const double finish_ms = now_ms() - t;
    encode_ms += finish_ms;
    const double wall = now_ms() - start;
    main_cpu = thread_cpu_ms() - main_cpu;
    const double other_cpu = process_cpu_ms() - process_cpu_start - main_cpu;
    if (!ok) {
        std::fprintf(stderr, "bench_encode: encoding failed: %s\n",
                     to_png ? png.message : tiff.message);
        return 1;
    }
    std::fclose(out.file);
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s rows=%lu bytes=%llu wall_ms=%.2f encode_ms=%.2f main_cpu_ms=%.2f "
                "other_cpu_ms=%.2f finish_ms=%.2f peak_kib=%ld\n",
                format, in.height, static_cast<unsigned long long>(out.written), wall, encode_ms,
                main_cpu, other_cpu, finish_ms, usage.ru_maxrss);
    return 0;
}
