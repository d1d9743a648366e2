// Fuzz target: the real unjbig run, built from the tool's own sources with
// converter/main.cpp's main renamed to unjbig_main. One process per input
// under AFL's fork server, so the run's exit() paths and its program-wide
// state behave exactly as in the tool.
//
//   unjbig-fuzz < input
//
// The first input byte picks a command line from modes.h; the rest is the
// image, read by the run from standard input. Fuzzing the run itself keeps
// the header check, the feed loop, the writers and the support layer in
// the path, which a bare decoder harness would leave out.
#include "modes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>


int unjbig_main(int argc, char** argv);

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
