// Fuzz target: the real unjbig run, built from the tool's own sources with
// the test hooks and cli/main.cpp's main renamed to unjbig_main. An
// input that a faster path may take is converted twice: in a child
// process with every input sent the full decoder's way (the reference),
// then in this process free to choose its path. A difference in exit
// status, messages or output aborts, and AFL counts it as a crash. Other
// inputs are converted once.
//
//   unjbig-fuzz < input
//
// The first input byte picks a command line and the run's surroundings
// from modes.h; the rest is the image, read by the run from standard
// input. Fuzzing the run itself keeps the header check, the feed loop, the
// writers and the output in the path, which a bare decoder harness would
// leave out.
#include "cli/command_line.h"
#include "cli/room.h"
#include "conversion/conversion.h"
#include "conversion/header/bih.h"
#include "conversion/library/decoder_model.h"
#include "libunjbig/src/decoder.h"
#include "image_readers.h"
#include "memory_files.h"
#include "modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <vector>

int unjbig_main(int argc, char** argv);

// The header check sizes what it allows by the machine's memory and by
// RLIMIT_AS. The plain build runs under afl-fuzz -m, a lowered RLIMIT_AS.
// The sanitizer runtime needs a huge address space, so under it the machine
// pretends to hold only this much instead. Either way a large image is
// refused by the check rather than by the fuzzer's allocator limits, and
// the largest image allowed still decodes well within the time-out.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long fuzz_memory = 6L << 20;

extern "C" long __sysconf(int name);

extern "C" long sysconf(int name)
{
    if (name == _SC_PHYS_PAGES)
        return fuzz_memory / __sysconf(_SC_PAGESIZE);
    return __sysconf(name);
}
#endif
#endif

namespace {

// What a run left: standard output and the output file as a digest, since
// an image may not fit twice in the fuzzer's memory limits.
struct run_record {
    int status = 0; // the exit status
    std::uint64_t out = 0;
    std::string err;
    std::uint64_t output = 0; // the output file
    std::string paths;        // what the run's paths logged
};

int memory_file_or_abort(const std::string& bytes)
{
    int fd = memory_file(bytes);
    if (fd < 0)
        std::abort();
    return fd;
}

// The contents of a file as their length and FNV-1a digest.
std::uint64_t digest(int fd)
{
    std::uint64_t hash = 14695981039346656037ULL;
    std::uint64_t length = 0;
    unsigned char block[8192];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
        for (ssize_t i = 0; i < n; ++i)
            hash = (hash ^ block[i]) * 1099511628211ULL;
        length += static_cast<std::uint64_t>(n);
    }
    return hash ^ (length * 0x9e3779b97f4a7c15ULL);
}

// Messages are short; only their first 64 KiB are compared.
std::string text_of(int fd)
{
    char block[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n = read(fd, block, sizeof block);
    return std::string(block, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A child that copies everything from a pipe into a memory file, so that
// output written to a pipe can be compared.
pid_t drain(int from, int into)
{
    pid_t child = fork();
    if (child == 0) {
        // Only its two ends stay open: a copy of another pipe's end would
        // keep that pipe from ever ending.
        dup2(from, 0);
        dup2(into, 1);
        close_range(2, ~0U, 0);
        char block[65536];
        for (ssize_t n; (n = read(0, block, sizeof block)) > 0;)
            if (write(1, block, static_cast<std::size_t>(n)) != n)
                _exit(1);
        _exit(0);
    }
    return child;
}

// A child that writes the image into a pipe: inputs of any size come
// through one, as from a program in front of the tool.
pid_t feed(int into, const std::string& image)
{
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(into, 1);
        close(0);
        close_range(2, ~0U, 0);
        std::size_t done = 0;
        while (done < image.size()) {
            ssize_t n = write(1, image.data() + done, image.size() - done);
            if (n <= 0)
                _exit(0); // the run stopped reading
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    return child;
}

// Where one run's streams go: messages, output and the paths' log into
// memory files.
struct run_streams {
    int out = memory_file_or_abort("");
    int err = memory_file_or_abort("");
    int output = memory_file_or_abort("");
    int paths = memory_file_or_abort("");
    std::string output_name = "/proc/self/fd/" + std::to_string(output);
    std::string paths_name = "UNJBIG_TEST_PATH_LOG=/proc/self/fd/" + std::to_string(paths);
    char program[7] = "unjbig";
    char* argv[fuzz_mode_max_arguments + 3] = {program};
    int argc = 1;
    pid_t helpers[2] = {-1, -1}; // a feeder and a drainer
};

fuzz_surroundings surroundings_of(unsigned char mode)
{
    return fuzz_environments[(mode >> 4) & 15];
}

bool fed_through_pipe(const std::string& image, unsigned char mode)
{
    return surroundings_of(mode).pipe_input || image.size() % 2 == 1;
}

// Sets up this process as one run sees it: the arguments, the image on
// standard input, standard output and error where the surroundings say.
void enter_run(run_streams& streams, const std::string& image, unsigned char mode)
{
    const fuzz_surroundings where = surroundings_of(mode);
    const bool named = where.output == fuzz_output::named;
    if (where.first_argument != nullptr)
        streams.argv[streams.argc++] = const_cast<char*>(where.first_argument);
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        if (std::strcmp(argument, "OUT") == 0) {
            if (named)
                streams.argv[streams.argc++] = const_cast<char*>(streams.output_name.c_str());
            continue;
        }
        streams.argv[streams.argc++] = const_cast<char*>(argument);
    }
    putenv(const_cast<char*>(streams.paths_name.c_str()));
    if (fed_through_pipe(image, mode)) {
        int ends[2];
        if (pipe(ends) != 0)
            std::abort();
        streams.helpers[0] = feed(ends[1], image);
        close(ends[1]);
        dup2(ends[0], 0);
        close(ends[0]);
    } else {
        int input = memory_file_or_abort(image);
        dup2(input, 0);
        close(input);
    }
    // Standard output: the memory file "out", or what the surroundings say
    // behind it. The image itself then lands in "out".
    int stdout_fd = streams.out;
    switch (where.output) {
    case fuzz_output::named:
    case fuzz_output::empty_file:
        break;
    case fuzz_output::pipe: {
        int ends[2];
        if (pipe(ends) != 0)
            std::abort();
        streams.helpers[1] = drain(ends[0], streams.out);
        close(ends[0]);
        stdout_fd = ends[1];
        break;
    }
    case fuzz_output::append_file:
    case fuzz_output::read_only:
    case fuzz_output::full_file: {
        if (where.output == fuzz_output::full_file && write(streams.out, "held", 4) != 4)
            std::abort();
        std::string path = "/proc/self/fd/" + std::to_string(streams.out);
        int flags = where.output == fuzz_output::append_file ? O_WRONLY | O_APPEND
                    : where.output == fuzz_output::read_only  ? O_RDONLY
                                                              : O_RDWR;
        stdout_fd = open(path.c_str(), flags);
        if (stdout_fd < 0)
            std::abort();
        break;
    }
    }
    dup2(stdout_fd, 1);
    if (stdout_fd != streams.out)
        close(stdout_fd);
    dup2(streams.err, 2);
    if (where.file_size_limit != 0) {
        rlimit limit {where.file_size_limit, where.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
}

// Ends a run set up by enter_run: standard output closed (the drainer
// sees the end) and the helpers waited for.
run_record leave_run(run_streams& streams, int status)
{
    std::fflush(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    close(devnull);
    for (pid_t helper : streams.helpers)
        if (helper > 0)
            waitpid(helper, nullptr, 0);
    return {status, digest(streams.out), text_of(streams.err), digest(streams.output),
            text_of(streams.paths)};
}

// The full decoder's run in a child process.
run_record run_reference(const std::string& image, unsigned char mode)
{
    run_streams streams;
    pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        setenv("UNJBIG_TEST_FULL_DECODER_ONLY", "1", 1);
        enter_run(streams, image, mode);
        int status = unjbig_main(streams.argc, streams.argv);
        leave_run(streams, status);
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        std::abort();
    // A signal the reference run dies by (a file-size limit with the
    // signal not ignored would be one) is a crash of the target.
    if (!WIFEXITED(status))
        std::abort();
    return {WEXITSTATUS(status), digest(streams.out), text_of(streams.err),
            digest(streams.output), text_of(streams.paths)};
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The one intended difference: a stream of unknown length (VLENGTH) that
// the full decoder's run cannot hold, which the line path decodes itself.
bool beyond_full_decoder(const std::string& image, const run_record& run,
                         const run_record& reference)
{
    bool variable_length = image.size() >= bih_size && (image[19] & JBG_VLENGTH) != 0;
    return variable_length && run.paths == "line\n" &&
           (ends_with(reference.err, "Not enough memory available\n") ||
            ends_with(reference.err, "Input data stream uses unimplemented JBIG features\n"));
}

// The one band where the runs may part by design: near a memory limit, a
// faster path reading a pipe holds what it has read for the full
// decoder's run, which can tip a real allocation where the reference,
// holding nothing, fits. Only the path that held input, and only with the
// memory refusal.
bool memory_band(const std::string& image, unsigned char mode, const run_record& run,
                 const run_record& reference)
{
    bool held_input = run.paths.starts_with("line gave back") ||
                      run.paths.starts_with("layers gave back") ||
                      run.paths.starts_with("planes gave back");
    return fed_through_pipe(image, mode) && held_input && run.status == 1 &&
           ends_with(run.err, "Not enough memory available\n") &&
           reference.err.find("Not enough memory available") == std::string::npos;
}

// ---------------------------------------------------------------------------
// Our decoder against the library's full decoder, in this process, on the
// image itself: wherever ours completes an image (one plane, or every
// plane of a walkable BIE), the full decoder fed the same bytes must
// complete it too, at the same byte, with the same planes. A progressive
// image is compared whole and stopped where the mode's -x and -y stop
// the full decoder.

[[noreturn]] void decoders_differ(const char* what)
{
    std::fprintf(stderr, "our decoder and the library's differ: %s\n", what);
    std::abort();
}

// The full decoder over bytes in one piece, stopped by the limits: its
// result, the bytes it took and its planes.
struct full_decode {
    int result = JBG_EAGAIN;
    std::size_t consumed = 0;
    std::vector<std::vector<unsigned char>> planes;
    unsigned long width = 0;
    unsigned long height = 0;
};

struct limits {
    unsigned long width = 0; // 0: none
    unsigned long height = 0;
};

full_decode decode_in_full(const unsigned char* bytes, std::size_t size, limits stop = {})
{
    full_decode d;
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, stop.width, stop.height);
    d.result = jbg_dec_in(&state, const_cast<unsigned char*>(bytes), size, &d.consumed);
    if (d.result == JBG_EOK || d.result == JBG_EOK_INTR) {
        d.width = jbg_dec_getwidth(&state);
        d.height = jbg_dec_getheight(&state);
        for (int p = 0; p < jbg_dec_getplanes(&state); ++p) {
            const unsigned char* plane = jbg_dec_getimage(&state, p);
            d.planes.emplace_back(plane, plane + jbg_dec_getsize(&state));
        }
    }
    jbg_dec_free(&state);
    return d;
}

// The -x and -y of a mode's command line.
limits limits_of_mode(unsigned char mode)
{
    limits stop;
    const char* const* argument = fuzz_modes[mode & 15];
    for (int i = 0; i + 1 < fuzz_mode_max_arguments && argument[i + 1] != nullptr; ++i) {
        if (std::strcmp(argument[i], "-x") == 0)
            stop.width = std::strtoul(argument[i + 1], nullptr, 10);
        if (std::strcmp(argument[i], "-y") == 0)
            stop.height = std::strtoul(argument[i + 1], nullptr, 10);
    }
    return stop;
}

// Beyond the full decoder (a stream of unknown length), or more than the
// fuzzer's data limit (8 MiB) holds beside the driver's own: the image
// three times over (ours, the full decoder's and its copy). Counted in
// bytes, not pixels: a row of 2 pixels takes a byte. The full decoder is
// called here without the tool's check in front of it, and ends the
// process on a failed allocation: what it allocates for the whole image
// (whatever layer it stops at) must fit as well.
constexpr std::uint64_t compare_bound = std::uint64_t {1} << 20;

// Our decoder (the library's, through its API) on one plane, fed in
// chunks of 1 to 4096 bytes whose sizes follow from seed: complete, or
// not; where the image ended in the input (bytes after it it refuses, as
// the tool does: where the full decoder leaves them to its caller), its
// size and rows.
struct own_decode {
    int result = UNJBIG_NEED_INPUT;
    bool complete = false;
    std::size_t end = 0;
    unjbig_image image {};
    std::vector<unsigned char> rows;
};

own_decode decode_with_library(const unsigned char* bytes, std::size_t size, limits stop,
                               unsigned plane, std::uint32_t seed)
{
    own_decode own;
    unjbig_decoder* decoder = nullptr;
    if (unjbig_create(nullptr, &decoder) != UNJBIG_DONE)
        return own;
    unjbig_set_form(decoder, UNJBIG_FORM_PLANE, plane, 1);
    auto limit = [](unsigned long value) {
        return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
    };
    unjbig_set_max_size(decoder, limit(stop.width), limit(stop.height));
    int result = UNJBIG_NEED_INPUT;
    std::size_t at = 0;
    // The rows kept here may not fit under the fuzzer's data limit beside
    // the full decoder's image: the comparison is then left out, as when
    // ours runs out of memory.
    bool kept_all = true;
    auto take = [&] {
        unjbig_image image {};
        unjbig_get_image(decoder, &image);
        const unsigned char* row = unjbig_row(decoder, nullptr);
        try {
            own.rows.insert(own.rows.end(), row, row + image.row_bytes);
        } catch (const std::bad_alloc&) {
            kept_all = false;
        }
        return kept_all;
    };
    while (kept_all && at < size && (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE)) {
        seed = seed * 1664525u + 1013904223u;
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (seed >> 8) % 4096);
        std::size_t used = 0;
        do {
            std::size_t taken = 0;
            result = unjbig_decode(decoder, bytes + at + used, chunk - used, &taken);
            used += taken;
            if (result == UNJBIG_ROW && !take())
                break;
        } while (result == UNJBIG_ROW || result == UNJBIG_HEADER);
        at += used;
    }
    if (kept_all && (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE))
        while ((result = unjbig_finish(decoder)) == UNJBIG_ROW || result == UNJBIG_HEADER)
            if (result == UNJBIG_ROW && !take())
                break;
    if (!kept_all) {
        unjbig_destroy(decoder);
        own.result = UNJBIG_ERR_NO_MEMORY;
        return own;
    }
    own.result = result;
    own.complete = result == UNJBIG_DONE || result == UNJBIG_ERR_TRAILING;
    own.end = static_cast<std::size_t>(decoder->image_end);
    unjbig_get_image(decoder, &own.image);
    if (own.complete)
        own.rows.resize(std::min<std::size_t>(own.rows.size(),
                                              std::size_t {own.image.height} * own.image.row_bytes));
    unjbig_destroy(decoder);
    return own;
}

// Every plane of the image through our decoder against the full decoder,
// stopped by the limits: both decode it to the same planes, ending at the
// same byte, or both refuse it.
void compare_with_full_decoder(const unsigned char* bytes, std::size_t size, const bih& header,
                               limits stop, std::uint32_t seed)
{
    const full_decode full = decode_in_full(bytes, size, stop);
    const bool full_complete = full.result == JBG_EOK || full.result == JBG_EOK_INTR;
    for (unsigned p = 0; p < header.planes; ++p) {
        const own_decode own = decode_with_library(bytes, size, stop, p, seed + p);
        // Under the fuzzer's data limit ours may run out of memory where
        // the full decoder, holding less for some images, does not.
        if (own.result == UNJBIG_ERR_NO_MEMORY)
            return;
        if (own.complete && !full_complete)
            decoders_differ("ours completed an image the full decoder did not");
        if (!own.complete && full_complete)
            decoders_differ("the full decoder decoded an image ours refused");
        if (!own.complete)
            return;
        if (own.end != full.consumed)
            decoders_differ("the image ends at another byte");
        if (own.image.width != full.width || own.image.height != full.height ||
            own.rows != full.planes[p])
            decoders_differ("other rows");
    }
}

void compare_decoders(const std::string& image, unsigned char mode)
{
    if (image.size() < bih_size)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    const bih header = read_bih(bytes);
    // The full decoder cannot take a height of unknown length, nor be
    // called bare on what it would not hold.
    if (header.height == 0xffffffffUL || decoder_bytes(header) > 2 * compare_bound ||
        std::uint64_t {row_bytes(header.width)} * header.height * header.planes > compare_bound)
        return;
    std::uint32_t seed = 0;
    for (unsigned char byte : image)
        seed = seed * 31 + byte;
    for (limits stop : {limits {}, limits_of_mode(mode)})
        compare_with_full_decoder(bytes, image.size(), header, stop, seed);
}

// ---------------------------------------------------------------------------
// PNG and TIFF: an input that converts is converted to both as well, in
// children, and what they hold, read back by the libraries' own decoders,
// must be the portable map's samples.

// A binary PBM or PGM: its samples, one per pixel (PBM: 1 black).
struct portable_map {
    bool ok = false;
    int planes = 1;
    std::vector<std::uint32_t> samples;
};

portable_map parse_portable_map(const std::string& bytes)
{
    portable_map map;
    std::size_t at = 2;
    auto number = [&](unsigned long& value) {
        while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\n'))
            ++at;
        value = 0;
        std::size_t start = at;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 10)
            value = value * 10 + static_cast<unsigned long>(bytes[at++] - '0');
        return at > start;
    };
    unsigned long width = 0, height = 0, maxval = 1;
    if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != '4' && bytes[1] != '5') ||
        !number(width) || !number(height) || (bytes[1] == '5' && !number(maxval)) ||
        at >= bytes.size())
        return map;
    ++at; // the one blank before the samples
    // A sample takes a word here, and again when the PNG or TIFF is read
    // back: 32 times a PBM's bytes, which the fuzzer's data limit may not
    // hold. Larger images are left to the portable map's comparisons.
    constexpr unsigned long most_samples = 1ul << 18;
    if (width > most_samples || height > most_samples || width * height > most_samples)
        return map;
    while ((1ul << map.planes) - 1 < maxval)
        ++map.planes;
    const std::size_t stride = bytes[1] == '4' ? (width + 7) / 8 : width * (maxval > 255 ? 2 : 1);
    if (stride * height > bytes.size() - at)
        return map;
    for (unsigned long y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(bytes.data() + at + y * stride);
        for (unsigned long x = 0; x < width; ++x) {
            if (bytes[1] == '4')
                map.samples.push_back((row[x / 8] >> (7 - x % 8)) & 1);
            else if (maxval > 255)
                map.samples.push_back(static_cast<std::uint32_t>(row[2 * x] << 8 | row[2 * x + 1]));
            else
                map.samples.push_back(row[x]);
        }
    }
    map.ok = true;
    return map;
}

std::string contents(int fd)
{
    return file_contents(fd);
}

// The tool's run in a child with --format first and the output a memory
// file it names: its status and messages, the file's bytes.
struct format_run {
    int status = 0;
    std::string err;
    std::string output;
};

format_run run_to_format(const std::string& image, unsigned char mode, const char* format)
{
    run_streams streams;
    pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        // The surroundings' output kind is left out: a named output.
        unsigned char named = static_cast<unsigned char>(mode & 0x0f);
        if (surroundings_of(mode).pipe_input)
            named = static_cast<unsigned char>(named | 0x80);
        streams.argv[streams.argc++] = const_cast<char*>(format);
        enter_run(streams, image, named);
        int status = unjbig_main(streams.argc, streams.argv);
        leave_run(streams, status);
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        std::abort();
    return {WEXITSTATUS(status), text_of(streams.err), contents(streams.output)};
}

[[noreturn]] void formats_differ(const char* format, const std::string& what)
{
    std::fprintf(stderr, "%s output differs from the portable map: %s\n", format, what.c_str());
    std::abort();
}

void check_other_formats(const std::string& image, unsigned char mode, int portable_output)
{
    // The header report converts nothing; a large image is not held twice
    // (nor read into memory at all: the fuzzer's data limit is small).
    struct stat size {};
    if (mode % fuzz_mode_count == 1 || fstat(portable_output, &size) != 0 ||
        size.st_size > (1 << 20))
        return;
    const std::string pnm = contents(portable_output);
    portable_map map = parse_portable_map(pnm);
    if (!map.ok)
        return;
    for (const char* format : {"--format=png", "--format=tiff"}) {
        const bool png = std::strcmp(format, "--format=png") == 0;
        format_run written = run_to_format(image, mode, format);
        if (written.status != 0) {
            // The encoder's memory may not fit where the portable map's did.
            if (ends_with(written.err, "Not enough memory available\n"))
                continue;
            formats_differ(format, "status " + std::to_string(written.status) + ": " + written.err);
        }
        std::vector<unsigned char> bytes(written.output.begin(), written.output.end());
        decoded read = png ? read_png(bytes) : read_tiff(bytes);
        if (!read.ok || read.samples.size() != map.samples.size())
            formats_differ(format, "not read back: " + read.error);
        const int shift = read.depth - map.planes;
        for (std::size_t i = 0; i < map.samples.size(); ++i) {
            std::uint32_t stored = read.samples[i];
            std::uint32_t sample = map.planes == 1 ? (png ? 1 - stored : stored) : stored >> shift;
            if (sample != map.samples[i])
                formats_differ(format, "sample " + std::to_string(i));
        }
    }
}

// ---------------------------------------------------------------------------
// The conversion library called directly, in this process: the image
// converted by the mode's settings to the format the mode's byte picks,
// free to choose its path and then every input the full decoder's way;
// outcomes and bytes must agree, with the one intended difference of the
// tool's runs (below).

struct library_run {
    outcome result;
    std::uint64_t output = 0; // a digest: an image may not fit twice here
    std::string paths;
};

// The room as the tool's ledgers measure it, measured once and told to
// every run's ledger as it is.
struct measured_once {
    bool tight = false;
    ledger_capacity capacity;
};

ledger_room told(const measured_once& room)
{
    ledger_room hooks;
    hooks.context = const_cast<measured_once*>(&room);
    hooks.tight = [](void* context) { return static_cast<measured_once*>(context)->tight; };
    hooks.measure = [](void* context, std::size_t) {
        return static_cast<measured_once*>(context)->capacity;
    };
    return hooks;
}

library_run convert_in_process(const std::string& image, const command_line& line,
                               image_format format, bool full_decoder_only,
                               const measured_once& room)
{
    library_run run;
    int input = memory_file_or_abort(image);
    int output = memory_file_or_abort("");
    conversion_request request;
    request.settings = line.settings;
    request.format = format;
    request.input = input;
    request.output = output;
    request.output_named = true;
    request.full_decoder_only = full_decoder_only;
    request.callbacks.context = &run.paths;
    request.callbacks.path_taken = [](void* context, const char* path) {
        *static_cast<std::string*>(context) += std::string(path) + "\n";
    };
    memory_ledger ledger;
    ledger.room = told(room);
    run.result = convert_image(request, ledger);
    if (ledger.charged != 0)
        std::abort(); // a buffer still charged: something of the run was left behind
    run.output = digest(output);
    close(input);
    close(output);
    return run;
}

bool limit_set(int resource)
{
    rlimit limit {};
    return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The same outcome as the user would see it: a decoder's result by its
// text (the full decoder adds detail bits to the code that ours has not).
bool same_outcome(const outcome& a, const outcome& b)
{
    const bool same_value = a.why == failure_kind::decoder
                                ? std::strcmp(decoder_text(a.value), decoder_text(b.value)) == 0
                                : a.value == b.value;
    return a.result == b.result && a.why == b.why && same_value &&
           std::strcmp(a.detail, b.detail) == 0;
}

bool decoder_says(const outcome& result, int code)
{
    return result.why == failure_kind::decoder &&
           std::strcmp(decoder_text(result.value), decoder_text(static_cast<std::uint64_t>(code))) == 0;
}

void compare_library_runs(const std::string& image, unsigned char mode, int report)
{
    if (mode % fuzz_mode_count == 1)
        return; // the header report is the program's
    char program[] = "unjbig";
    char* argv[fuzz_mode_max_arguments + 2] = {program};
    int argc = 1;
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        if (std::strcmp(argument, "OUT") != 0)
            argv[argc++] = const_cast<char*>(argument);
    }
    const command_line line = parse_command_line(argc, argv);
    const image_format formats[] = {image_format::pnm, image_format::png, image_format::tiff};
    const image_format format = formats[(mode >> 4) % 3];
    // Both runs get the room measured once: each measuring its own would
    // see what this process came to hold in between, and near a memory
    // limit one run could be refused what the other is granted.
    const room_source real;
    const ledger_room hooks = measured_room(real);
    measured_once room;
    room.tight = hooks.tight(hooks.context);
    room.capacity = hooks.measure(hooks.context, 0);
    library_run free = convert_in_process(image, line, format, false, room);
    library_run reference = convert_in_process(image, line, format, true, room);
    if (same_outcome(free.result, reference.result) && free.output == reference.output)
        return;
    // A stream of unknown length the full decoder cannot hold, which the
    // line path decoded itself.
    const bool variable_length = image.size() >= bih_size && (image[19] & JBG_VLENGTH) != 0;
    const bool beyond = variable_length && free.paths == "line\n" &&
                        (decoder_says(reference.result, JBG_ENOMEM) ||
                         decoder_says(reference.result, JBG_EIMPL));
    if (beyond)
        return;
    // Both runs share this process's memory with everything the driver
    // holds: under the fuzzer's limits a real allocation may fail in one
    // and not in the other. Such verdicts are compared between the tool's
    // runs, each a process of its own.
    if (decoder_says(free.result, JBG_ENOMEM) != decoder_says(reference.result, JBG_ENOMEM) &&
        (limit_set(RLIMIT_AS) || limit_set(RLIMIT_DATA)))
        return;
    dprintf(report, "library runs differ (%s): kind %d value %llu / kind %d value %llu\n",
            free.paths.c_str(), static_cast<int>(free.result.why),
            static_cast<unsigned long long>(free.result.value),
            static_cast<int>(reference.result.why),
            static_cast<unsigned long long>(reference.result.value));
    std::abort();
}

// The batch: the image between two known ones in one --output-dir run, in
// a child. The known ones must come out exact, and the fuzzed one as its
// single run came out: the same bytes, or the same message naming the
// file, and no other file in the folder.

struct known_image {
    std::string bie;
    std::string pbm;
};

void append_bytes_to(unsigned char* start, std::size_t length, void* target)
{
    static_cast<std::string*>(target)->append(reinterpret_cast<char*>(start), length);
}

// A bitmap of a pattern the seed varies, encoded by the library's encoder.
known_image make_known(unsigned long width, unsigned long height, unsigned seed)
{
    const std::size_t stride = (width + 7) / 8;
    std::vector<unsigned char> packed(stride * height, 0);
    for (unsigned long y = 0; y < height; ++y)
        for (unsigned long x = 0; x < width; ++x)
            if ((x * y + x / 3 + seed * (x ^ y)) % 3 == 0)
                packed[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    known_image known;
    unsigned char* planes[1] = {packed.data()};
    jbg_enc_state state;
    jbg_enc_init(&state, width, height, 1, planes, append_bytes_to, &known.bie);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    known.pbm = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                std::string(packed.begin(), packed.end());
    return known;
}

// Plain conversions (with -b or not) to a named output: the batch takes
// the same options.
bool batch_mode(unsigned char mode)
{
    const unsigned command = mode % fuzz_mode_count;
    return (command == 0 || command == 6) && surroundings_of(mode).output == fuzz_output::named;
}

[[noreturn]] void batch_differs(int report, const std::string& what, const std::string& err)
{
    std::string text = "the batch differs from the single run: " + what + "\n" + err;
    if (write(report, text.data(), text.size()) < 0)
        std::abort();
    std::abort();
}

void write_whole(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    close(fd);
}

std::string whole_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    std::string bytes = contents(fd);
    close(fd);
    return bytes;
}

// What the batch must print for the fuzzed image, from the single run's
// messages: its notes left out, "<stdin>" its file's name, and the
// messages that name no input given the name ahead.
std::string batch_messages(const std::string& single_err, const std::string& path)
{
    std::string expected;
    for (std::size_t start = 0, end; (end = single_err.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = single_err.substr(start, end + 1 - start);
        if (line.starts_with("unjbig: WRITING "))
            continue;
        std::size_t stdin_at = line.find("'<stdin>'");
        if (stdin_at != std::string::npos)
            line.replace(stdin_at, 9, "'" + path + "'");
        else if (line.starts_with("unjbig: "))
            line.insert(8, "'" + path + "': ");
        expected += line;
    }
    return expected;
}

// Set in the environment of a batch's fresh process (check_batch).
constexpr const char* batch_run_variable = "UNJBIG_FUZZ_BATCH_RUN";

void check_batch(const std::string& image, unsigned char mode, const run_record& single,
                 int report)
{
    if (!batch_mode(mode))
        return;
    static const known_image before = make_known(37, 11, 1);
    static const known_image after = make_known(20, 30, 2);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/unjbig-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        std::abort();
    const std::string names[3] = {dir + "/before.jbg", dir + "/fuzzed.jbg", dir + "/after.jbg"};
    write_whole(names[0], before.bie);
    write_whole(names[1], image);
    write_whole(names[2], after.bie);
    const std::string folder = "--output-dir=" + dir + "/out";
    int err = memory_file_or_abort("");
    pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(err, 2);
        // The batch runs in a fresh process, as from a shell: a copy of
        // this one would carry what its runs left in its address space,
        // and under the fuzzer's address-space limit the batch would find
        // no room that a batch of its own has. Only the three standard
        // descriptors go with it, so the new process does not take the
        // fuzzer's forkserver descriptors for its own.
        close_range(3, ~0U, 0);
        unsetenv("UNJBIG_TEST_PATH_LOG"); // a descriptor of this process
        setenv(batch_run_variable, "1", 1);
        char program[] = "unjbig";
        char jobs[] = "--jobs=2";
        char binary[] = "-b";
        char* argv[9] = {program};
        int argc = 1;
        if (const char* first = surroundings_of(mode).first_argument)
            argv[argc++] = const_cast<char*>(first);
        if (mode % fuzz_mode_count == 6)
            argv[argc++] = binary;
        argv[argc++] = jobs;
        argv[argc++] = const_cast<char*>(folder.c_str());
        for (const std::string& name : names)
            argv[argc++] = const_cast<char*>(name.c_str());
        argv[argc] = nullptr;
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        batch_differs(report, "the batch did not end by itself", "");
    const std::string messages = text_of(err);
    close(err);

    const std::string out = dir + "/out/";
    std::vector<std::string> left;
    if (DIR* d = opendir(out.c_str())) {
        while (dirent* entry = readdir(d))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                left.push_back(entry->d_name);
        closedir(d);
    }
    const bool memory = messages.find("Not enough memory available") != std::string::npos ||
                        single.err.find("Not enough memory available") != std::string::npos;
    std::string fuzzed_output;
    for (const std::string& name : left) {
        if (name == "fuzzed.pbm" || name == "fuzzed.pgm")
            fuzzed_output = name;
        else if (name != "before.pbm" && name != "after.pbm")
            batch_differs(report, "a file the batch left: " + name, messages);
    }
    if (whole_file(out + "before.pbm") != before.pbm || whole_file(out + "after.pbm") != after.pbm)
        batch_differs(report, "a known image is not exact", messages);
    if (!memory) {
        if (WEXITSTATUS(status) != single.status)
            batch_differs(report, "status " + std::to_string(WEXITSTATUS(status)), messages);
        if (single.status == 0) {
            int fd = open((out + fuzzed_output).c_str(), O_RDONLY | O_CLOEXEC);
            if (fuzzed_output.empty() || fd < 0 || digest(fd) != single.output)
                batch_differs(report, "the image's output", messages);
            close(fd);
        } else if (!fuzzed_output.empty()) {
            batch_differs(report, "an output of a failed image", messages);
        }
        const std::string summary =
            single.status == 0 ? "unjbig: 3 of 3 images converted\n"
                               : "unjbig: 2 of 3 images converted, 1 failed\n";
        if (messages != batch_messages(single.err, names[1]) + summary)
            batch_differs(report, "the messages", messages + "---\n" + single.err);
    }
    for (const std::string& name : left)
        unlink((out + name).c_str());
    rmdir(out.c_str());
    for (const std::string& name : names)
        unlink(name.c_str());
    rmdir(dir.c_str());
}

// Whether the run may take another path than the full decoder's for this
// input; only then are the two compared, which costs a process more.
bool other_path_possible(const std::string& image)
{
    if (image.size() < bih_size)
        return false;
    bih header = read_bih(reinterpret_cast<const unsigned char*>(image.data()));
    return header.planes >= 2 || header.lowest_layer == 0;
}

}

int main(int argc, char** argv)
{
    if (std::getenv(batch_run_variable) != nullptr) {
        unsetenv(batch_run_variable);
        int status = unjbig_main(argc, argv);
        std::fflush(nullptr);
        return status;
    }
    // FUZZ_DATA_LIMIT_MB: an RLIMIT_DATA for each run (ulimit -d), set here
    // because afl-fuzz itself needs more than the target may have.
    const char* megabytes = std::getenv("FUZZ_DATA_LIMIT_MB");
    if (megabytes != nullptr && std::atol(megabytes) > 0) {
        rlim_t bytes = static_cast<rlim_t>(std::atol(megabytes)) << 20;
        rlimit limit {bytes, bytes};
        setrlimit(RLIMIT_DATA, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    unsigned char mode = 0;
    if (read(0, &mode, 1) != 1)
        mode = 0;
    std::string image;
    char block[8192];
    for (ssize_t n; (n = read(0, block, sizeof block)) > 0;)
        image.append(block, static_cast<std::size_t>(n));

    compare_decoders(image, mode);
    bool compare = other_path_possible(image);
    // The full decoder's run first, in a child; then the tool's own run in
    // this process. Inputs only the full decoder's run can take are run
    // once. Then the library alone, which the tool's run has set the
    // allocation net under, as a program does.
    run_record reference;
    if (compare)
        reference = run_reference(image, mode);
    int report = dup(2);
    static run_streams streams;
    enter_run(streams, image, mode);
    int status = unjbig_main(streams.argc, streams.argv);
    run_record run = leave_run(streams, status);
    if (compare)
        compare_library_runs(image, mode, report);
    if (status == 0) {
        const bool named = surroundings_of(mode).output == fuzz_output::named;
        check_other_formats(image, mode, named ? streams.output : streams.out);
    }
    check_batch(image, mode, run, report);
    if (!compare)
        return status;
    bool same = run.status == reference.status && run.out == reference.out &&
                run.err == reference.err && run.output == reference.output;
    if (!same && !beyond_full_decoder(image, run, reference) &&
        !memory_band(image, mode, run, reference)) {
        std::string text = "paths differ: status " + std::to_string(run.status) + " / " +
                           std::to_string(reference.status) + " (" + run.paths + ")\n" +
                           run.err + "---\n" + reference.err;
        if (write(report, text.data(), text.size()) < 0)
            std::abort();
        std::abort();
    }
    return status;
}
