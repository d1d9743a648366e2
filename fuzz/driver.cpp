// Fuzz target: the real unjbig run, built from the tool's own sources with
// converter/main.cpp's main renamed to unjbig_main, and once more without
// the line path and the split of the planes (unjbig_reference_main). An
// input either may take is converted by both: the reference in a child
// process, then the tool's own run in this one, so the run's exit() paths
// and its program-wide state behave exactly as in the tool; a difference
// in exit status, messages or output aborts, and AFL counts it as a crash.
// Other inputs are converted once.
//
//   unjbig-fuzz < input
//
// The first input byte picks a command line from modes.h; the rest is the
// image, read by the run from standard input. Fuzzing the run itself keeps
// the header check, the feed loop, the writers and the support layer in
// the path, which a bare decoder harness would leave out.
#include "converter.h"
#include "modes.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


int unjbig_main(int argc, char** argv);
int unjbig_reference_main(int argc, char** argv);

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
};

int memory_file(const std::string& bytes)
{
    int fd = memfd_create("unjbig-fuzz", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    lseek(fd, 0, SEEK_SET);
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
std::string messages(int fd)
{
    char block[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n = read(fd, block, sizeof block);
    return std::string(block, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Where one run's streams go: messages and output into memory files. The
// output is a regular file the run opens itself, so the line path writes
// rows as they come and must take them back on failure.
struct run_streams {
    int out = memory_file("");
    int err = memory_file("");
    int output = memory_file("");
    std::string output_name = "/proc/self/fd/" + std::to_string(output);
    char program[7] = "unjbig";
    char* argv[fuzz_mode_max_arguments + 2] = {program};
    int argc = 1;
};

// Short inputs of odd length come through a pipe, the rest from a file.
bool fed_through_pipe(const std::string& image)
{
    return image.size() % 2 == 1 && image.size() < 65536;
}

// Sets up this process as one run sees it: the image on standard input (a
// pipe for some short inputs, else a regular file), the streams redirected.
void enter_run(run_streams& streams, const std::string& image, unsigned char mode)
{
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        bool discarded = std::strcmp(argument, "/dev/null") == 0;
        streams.argv[streams.argc++] =
            const_cast<char*>(discarded ? streams.output_name.c_str() : argument);
    }
    if (fed_through_pipe(image)) {
        int ends[2];
        if (pipe(ends) != 0 ||
            write(ends[1], image.data(), image.size()) != static_cast<ssize_t>(image.size()))
            std::abort();
        close(ends[1]);
        dup2(ends[0], 0);
        close(ends[0]);
    } else {
        int input = memory_file(image);
        dup2(input, 0);
        close(input);
    }
    dup2(streams.out, 1);
    dup2(streams.err, 2);
}

run_record collect(const run_streams& streams, int status)
{
    return {status, digest(streams.out), messages(streams.err), digest(streams.output)};
}

// The full decoder's run in a child process.
run_record run_reference(const std::string& image, unsigned char mode)
{
    run_streams streams;
    pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        enter_run(streams, image, mode);
        std::exit(unjbig_reference_main(streams.argc, streams.argv));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        std::abort(); // a crash in the reference path is a crash of the target
    return collect(streams, WEXITSTATUS(status));
}

// The one intended difference: a stream of unknown length (VLENGTH) that
// the full decoder's run cannot hold, which the line path decodes.
bool beyond_full_decoder(const std::string& image, const run_record& reference)
{
    bool variable_length = image.size() >= 20 && (image[19] & 0x20) != 0;
    auto ends_with = [&](const char* text) {
        std::string tail = std::string(text) + "\n";
        return reference.err.size() >= tail.size() &&
               reference.err.compare(reference.err.size() - tail.size(), tail.size(), tail) == 0;
    };
    return variable_length && (ends_with("Not enough memory available") ||
                               ends_with("Input data stream uses unimplemented JBIG features"));
}

// The one band where the paths may part by design: a run near a memory
// limit. The tool's run holds what it has read from a pipe (the line and
// split paths give it back to the full decoder's run), a few KiB that can
// tip the memory check where the reference alone, holding nothing, fits.
bool memory_band(const std::string& image, const run_record& line, const run_record& reference)
{
    const std::string refusal = "Not enough memory available\n";
    return fed_through_pipe(image) && line.status == 1 && line.err.size() >= refusal.size() &&
           line.err.compare(line.err.size() - refusal.size(), refusal.size(), refusal) == 0 &&
           reference.err.find("Not enough memory available") == std::string::npos;
}

// Whether the run may take another path than the full decoder's for this
// input; only then are the two compared, which costs a process more.
bool other_path_possible(const std::string& image, unsigned char mode)
{
    // The split takes images of several planes, whatever plane is chosen.
    if (image.size() >= header_size && static_cast<unsigned char>(image[2]) >= 2)
        return true;
    const char* const* arguments = fuzz_modes[mode % fuzz_mode_count];
    for (int i = 0; i + 1 < fuzz_mode_max_arguments && arguments[i] != nullptr; ++i)
        if (std::strcmp(arguments[i], "-p") == 0 && std::atoi(arguments[i + 1]) > 0)
            return false;
    return image.size() >= header_size &&
           line_decoder_takes(reinterpret_cast<const unsigned char*>(image.data()));
}

// The comparison pending for the run in this process, made when it ends,
// by returning or through exit().
struct pending_comparison {
    bool armed = false;
    std::string image;
    run_record reference;
    run_streams* streams = nullptr;
    int report = -1; // the driver's own standard error
};
pending_comparison pending;

void compare_with_reference(int status)
{
    if (!pending.armed)
        return;
    pending.armed = false;
    std::fflush(nullptr);
    run_record line = collect(*pending.streams, status & 0xff);
    const run_record& reference = pending.reference;
    bool same = line.status == reference.status && line.out == reference.out &&
                line.err == reference.err && line.output == reference.output;
    if (!same && !beyond_full_decoder(pending.image, reference) &&
        !memory_band(pending.image, line, reference)) {
        std::string report = "paths differ: status " + std::to_string(line.status) + " / " +
                             std::to_string(reference.status) + "\n" + line.err + "---\n" +
                             reference.err;
        // Standard error is now the run's memory file.
        if (write(pending.report, report.data(), report.size()) < 0)
            std::abort();
        std::abort();
    }
}

}

// The tool ends its runs with exit(); the fuzz target is linked with
// --wrap=exit, so that the run in this process is compared first.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    compare_with_reference(status);
    __real_exit(status);
}

int main()
{
    // FUZZ_DATA_LIMIT_MB: an RLIMIT_DATA for each run (ulimit -d), set here
    // because afl-fuzz itself needs more than the target may have.
    const char* megabytes = std::getenv("FUZZ_DATA_LIMIT_MB");
    if (megabytes != nullptr && std::atol(megabytes) > 0) {
        rlim_t bytes = static_cast<rlim_t>(std::atol(megabytes)) << 20;
        rlimit limit {bytes, bytes};
        setrlimit(RLIMIT_DATA, &limit);
    }
    unsigned char mode = 0;
    if (read(0, &mode, 1) != 1)
        mode = 0;
    std::string image;
    char block[8192];
    for (ssize_t n; (n = read(0, block, sizeof block)) > 0;)
        image.append(block, static_cast<std::size_t>(n));

    // The full decoder's run first, in a child; then the tool's own run in
    // this process, compared with it when it ends. Inputs only the full
    // decoder's run can take are run once.
    static run_streams streams;
    if (other_path_possible(image, mode)) {
        pending.reference = run_reference(image, mode);
        pending.image = image;
        pending.streams = &streams;
        pending.report = dup(2);
        pending.armed = true;
    }
    enter_run(streams, image, mode);
    int status = unjbig_main(streams.argc, streams.argv);
    compare_with_reference(status);
    return status;
}
