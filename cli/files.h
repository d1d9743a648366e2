// Acting on the command line before any decoding: the standard
// descriptors guarded, help, version and usage errors, the files opened
// as the arguments name them, the header report.
#ifndef UNJBIG_FILES_H
#define UNJBIG_FILES_H

#include "cli/command_line.h"

#include <cstdio>

// Puts a harmless device on any of descriptors 0, 1 and 2 that is closed,
// so that no file the tool opens can take their numbers. Runs first.
void guard_standard_descriptors();

struct run_files {
    std::FILE* input = stdin;
    const char* input_name = "<stdin>";
    std::FILE* output = stdout;
    bool output_named = false;
};

// "Can't open <which> file '<name>': <errno's text>" on stderr; returns 1.
int report_open_failure(const char* which, const char* name);

// Help, the version, or a usage error found before any file is named:
// printed, and the exit status returned; -1 when none of them applies.
int answer_without_files(const command_line& line);

// Does what the command line asks before a conversion: prints help or
// the version, reports a usage error, opens the input and the output (the
// output only once no usage error is left, so that a slip never empties a
// file), prints the header report. An input that is a terminal or a
// directory is refused, and so is an output, named or standard output,
// that is the input file or its pipe. Returns -1 when a conversion is to
// follow, else the exit status.
int open_files(const command_line& line, run_files& files);

#endif
