// The fuzz modes: the first byte of a fuzz input picks how the rest of
// the input is converted. Its low four bits pick the command line, its
// high four bits the surroundings of the run (where the output goes, how
// the input comes, a file-size limit). The same tables replay the kept
// regression inputs in tests/regressions/.
#ifndef UNJBIG_FUZZ_MODES_H
#define UNJBIG_FUZZ_MODES_H

constexpr int fuzz_mode_count = 16;
constexpr int fuzz_mode_max_arguments = 8;

// Each line ends at its first null pointer. The image comes on standard
// input ("-"); "OUT" is the output file the run names (left out when the
// surroundings send the output to standard output); -d reports on
// standard input.
constexpr const char* fuzz_modes[fuzz_mode_count][fuzz_mode_max_arguments] = {
    {"-", "OUT"},                                  // plain conversion
    {"-d", "--", "-"},                             // header report
    {"-p", "0", "-", "OUT"},                       // one plane as PBM
    {"-p", "1", "-", "OUT"},
    {"-p", "2", "-", "OUT"},
    {"-p", "8", "-", "OUT"},                       // a plane past the first byte
    {"-b", "-", "OUT"},                            // planes as binary digits
    {"-x", "1", "-y", "1", "-", "OUT"},            // lowest layer only
    {"-x", "16", "-y", "16", "-", "OUT"},
    {"-x", "100", "-", "OUT"},                     // width limit alone
    {"-y", "50", "-", "OUT"},                      // height limit alone
    {"-b", "-x", "32", "-y", "32", "-", "OUT"},    // gray at a lower layer
    {"-p", "1", "-x", "8", "-y", "8", "-", "OUT"},
    {"-x", "0", "-y", "0", "-", "OUT"},
    {"-p", "0", "-x", "64", "-y", "64", "-", "OUT"},
    {"-p", "-1", "-x", "3", "-y", "5", "-", "OUT"},
};

// Where the output goes. A named output is a regular file the run
// creates; the others are standard output as the caller left it.
enum class fuzz_output {
    named,          // a file the run opens itself
    empty_file,     // standard output an empty regular file
    pipe,           // standard output a pipe
    append_file,    // standard output an empty file opened with O_APPEND
    read_only,      // standard output a regular file opened for reading only
    full_file,      // standard output a file that holds bytes already
};

struct fuzz_surroundings {
    fuzz_output output = fuzz_output::named;
    bool pipe_input = false;      // the input through a pipe, whatever its size
    unsigned long file_size_limit = 0; // RLIMIT_FSIZE in bytes; 0 for none
    const char* first_argument = nullptr; // put before the command line
};

// The high four bits of the mode byte. 0 keeps the output a named file,
// and the input a pipe only for inputs of odd length (the rule before
// surroundings had a byte of their own).
constexpr fuzz_surroundings fuzz_environments[16] = {
    {fuzz_output::named, false, 0},
    {fuzz_output::empty_file, false, 0},
    {fuzz_output::pipe, false, 0},
    {fuzz_output::append_file, false, 0},
    {fuzz_output::read_only, false, 0},
    {fuzz_output::full_file, false, 0},
    {fuzz_output::named, false, 4096},
    {fuzz_output::empty_file, false, 4096},
    {fuzz_output::named, true, 0},
    {fuzz_output::pipe, true, 0},
    {fuzz_output::empty_file, true, 0},
    {fuzz_output::named, true, 4096},
    {fuzz_output::append_file, true, 0},
    {fuzz_output::read_only, true, 0},
    {fuzz_output::full_file, true, 0},
    {fuzz_output::named, false, 0, "--max-pixels=4000"},
};

#endif
