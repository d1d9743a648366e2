// Running a built program as a user would: arguments, standard input,
// and the exact standard output, standard error and exit status.
#ifndef UNJBIG_TOOL_RUNNER_H
#define UNJBIG_TOOL_RUNNER_H

#include "conversion/memory/sanitizers.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Whether the tool under test is a sanitizer build (the tests are built
// as the tool is): its runtime reserves far more address space than any
// memory limit a test sets.
constexpr bool sanitized = sanitized_build;

struct run_result {
    int status = -1;     // exit status, or -1 when a signal ended it
    int signal = 0;      // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string terminal; // what it wrote to its terminal (run_options)
};

struct run_options {
    std::string input;             // bytes for standard input
    std::string directory;         // working directory; empty for the current one
    unsigned long address_limit = 0; // RLIMIT_AS in bytes; 0 for none
    unsigned long data_limit = 0;    // RLIMIT_DATA in bytes; 0 for none
    std::vector<int> closed;         // standard descriptors the program starts without
    std::string stdout_path;       // when set, standard output goes to this file,
    int stdout_flags = -1;         // opened with these open() flags (-1: write, create, truncate)
    unsigned long file_size_limit = 0; // RLIMIT_FSIZE in bytes; 0 for none
    unsigned long stack_limit = 0;     // RLIMIT_STACK in bytes; 0 for the caller's
    // The program's addresses not randomised (personality(2)): its stack
    // then starts at the same depth in every run.
    bool fixed_addresses = false;
    std::string stdin_path;        // when set, standard input comes from this file
    std::vector<std::string> environment; // extra NAME=value settings
    int timeout_seconds = 60;      // then the program is killed (SIGKILL)
    // Standard input and/or standard error on a pseudo-terminal in raw
    // mode, so that what the program writes there arrives byte for byte
    // in run_result::terminal. Standard input on it never ends.
    bool stdin_on_terminal = false;
    bool stderr_on_terminal = false;
    // When input_pause_ms is set, standard input gets input_pause_at bytes
    // of input, then nothing for that long, then the rest: a slow source.
    std::size_t input_pause_at = 0;
    int input_pause_ms = 0;
    // When send_signal is set, the program gets it signal_after_ms after
    // its start.
    int send_signal = 0;
    int signal_after_ms = 0;
    // RLIMIT_NOFILE; 0 for the caller's. With a limit, the program starts
    // with no descriptor open but the standard ones.
    unsigned long descriptor_limit = 0;
    // Called with the program's pid every few milliseconds while it runs,
    // until it returns true: a test waits there for the state it needs
    // (and then, say, sends a signal).
    std::function<bool(pid_t)> while_running;
};

// Runs program with the given arguments (element 0 is the program's name
// as it sees it).
run_result run_program(const std::string& program,
                       const std::vector<std::string>& arguments,
                       const run_options& options = {});

// Runs the built unjbig, named "unjbig" in its argument vector.
run_result run_unjbig(const std::vector<std::string>& arguments,
                      const run_options& options = {});

// Runs the build of the tool with its test hooks (unjbig-test), named
// "unjbig" in its argument vector. With full_decoder_only every input
// takes the full decoder's run: the reference the other paths must match.
// paths, when given, gets what the run's paths logged, a line each: the
// path's name ("line", "planes", "full decoder"), with " gave back" when
// it gave the input back.
run_result run_hooked(const std::vector<std::string>& arguments, run_options options,
                      bool full_decoder_only, std::string* paths = nullptr);

// A fresh, empty directory for one test.
std::string scratch_directory();

// The processes that process started, by their pids.
std::vector<pid_t> children_of(pid_t process);

// The state letter of a process from /proc (R, S, T, Z...); 0 when gone.
char process_state(pid_t process);

// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> names_in(const std::string& dir);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

#endif
