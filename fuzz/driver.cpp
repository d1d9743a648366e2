// Fuzz target: the real unjbig run, built from the tool's own sources with
// converter/main.cpp's main renamed to unjbig_main, and once more without
// the line path and the split of the planes (unjbig_reference_main). Each
// input is converted by both, each in a child process of its own, so the
// run's exit() paths and its program-wide state behave exactly as in the
// tool; a difference in exit status, messages or output aborts, and AFL
// counts it as a crash.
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
constexpr long fuzz_memory = 24L << 20;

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

struct run_record {
    int status = 0; // as from waitpid
    std::string out;
    std::string err;
    std::string output; // the output file
};

int memory_file(const std::string& bytes)
{
    int fd = memfd_create("unjbig-fuzz", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents(int fd)
{
    std::string bytes;
    char block[8192];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

// Runs one path in a child: the image on standard input (a pipe for some
// short inputs, else a regular file), messages and output into memory
// files. The output is a regular file the run opens itself, so the line
// path writes rows as they come and must take them back on failure.
run_record run(int (*entry)(int, char**), const std::string& image, unsigned char mode)
{
    int out = memory_file(""), err = memory_file(""), output = memory_file("");
    std::string output_name = "/proc/self/fd/" + std::to_string(output);
    char program[] = "unjbig";
    char* argv[fuzz_mode_max_arguments + 2] = {program};
    int argc = 1;
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        bool discarded = std::strcmp(argument, "/dev/null") == 0;
        argv[argc++] = const_cast<char*>(discarded ? output_name.c_str() : argument);
    }
    bool through_pipe = image.size() % 2 == 1 && image.size() < 65536;
    int ends[2] = {-1, -1};
    if (through_pipe && pipe(ends) != 0)
        std::abort();
    pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        if (through_pipe) {
            if (write(ends[1], image.data(), image.size()) != static_cast<ssize_t>(image.size()))
                _exit(125);
            close(ends[1]);
            dup2(ends[0], 0);
        } else {
            dup2(memory_file(image), 0);
        }
        dup2(out, 1);
        dup2(err, 2);
        std::exit(entry(argc, argv));
    }
    if (through_pipe) {
        close(ends[0]);
        close(ends[1]);
    }
    run_record record;
    if (waitpid(child, &record.status, 0) != child)
        std::abort();
    // A crash in either path is a crash of the target.
    if (WIFSIGNALED(record.status))
        std::abort();
    record.out = contents(out);
    record.err = contents(err);
    record.output = contents(output);
    return record;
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

// The tool's own run in this process, for inputs that only the full
// decoder's path can take: the image on standard input, the output to
// /dev/null.
int run_directly(const std::string& image, unsigned char mode)
{
    dup2(memory_file(image), 0);
    char program[] = "unjbig";
    char* argv[fuzz_mode_max_arguments + 2] = {program};
    int argc = 1;
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        argv[argc++] = const_cast<char*>(argument);
    }
    return unjbig_main(argc, argv);
}

// Whether the run may take another path than the full decoder's for this
// input; only then are the two compared, which costs two more processes.
bool other_path_possible(const std::string& image, unsigned char mode)
{
    const char* const* arguments = fuzz_modes[mode % fuzz_mode_count];
    for (int i = 0; i + 1 < fuzz_mode_max_arguments && arguments[i] != nullptr; ++i)
        if (std::strcmp(arguments[i], "-p") == 0 && std::atoi(arguments[i + 1]) > 0)
            return false;
    return image.size() >= header_size &&
           line_decoder_takes(reinterpret_cast<const unsigned char*>(image.data()));
}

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

    if (!other_path_possible(image, mode))
        return run_directly(image, mode);
    run_record line = run(unjbig_main, image, mode);
    run_record reference = run(unjbig_reference_main, image, mode);
    bool same = line.status == reference.status && line.out == reference.out &&
                line.err == reference.err && line.output == reference.output;
    if (!same && !beyond_full_decoder(image, reference)) {
        std::fprintf(stderr, "paths differ: status %d / %d\n%s---\n%s", line.status,
                     reference.status, line.err.c_str(), reference.err.c_str());
        std::abort();
    }
    return 0;
}
