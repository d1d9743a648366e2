// Reading the command line, without acting on it: the options, the file
// positions and where in the arguments each event happens, so that the
// files are opened, the header reported and usage errors shown in the
// order the arguments give (cli/files.h).
#ifndef UNJBIG_COMMAND_LINE_H
#define UNJBIG_COMMAND_LINE_H

#include "conversion/conversion.h"

struct command_line {
    run_settings settings;
    const char* program_name = "unjbig"; // element 0 of the arguments

    // Whole-word options ahead of any other argument that starts with
    // "--": --help, --version, --plain, --quiet, --max-pixels=N,
    // --format=pnm|png|tiff.
    bool help = false;    // the first of --help and --version met wins
    bool version = false;
    bool plain = false;
    bool quiet = false;
    // A malformed value, or --plain with PNG or TIFF: a usage error found
    // before anything is opened; said in a line ahead of the usage line
    // when there is more to say than that line does (a --jobs out of its
    // range).
    bool early_usage_error = false;
    const char* usage_reason = nullptr;

    // The output's format: --format's, else the output name's extension
    // (.png, .tif, .tiff in any letter case), else PBM/PGM.
    bool format_given = false;
    image_format format = image_format::pnm;

    // The batch (cli/batch.h): --output-dir=DIR makes every file argument
    // an input, converted into DIR. --files-from=LIST (- for standard
    // input) adds the names LIST holds, a line each or, with --null,
    // ended by NUL bytes; --jobs=N converts N at once (0: one per
    // processor this process may use); --force replaces outputs that
    // exist. Any of these without --output-dir is a usage error, and so,
    // with it, are -d and "-" as a file.
    const char* output_dir = nullptr;
    const char* files_from = nullptr;
    bool null_separated = false;
    unsigned jobs = 0;
    bool force = false;

    // The input position: taken by a name, or by "-" for standard input.
    bool input_taken = false;
    const char* input_name = nullptr; // null: standard input
    int input_at = 0;                 // the argument that took it
    bool report_header = false;       // -d was in force when it was taken
    const char* output_name = nullptr; // null: standard output
    int usage_error_at = 0;           // the argument where the first usage error is, or 0
};

command_line parse_command_line(int argc, char** argv);

// The largest --jobs=N, and what a --jobs out of range is told.
constexpr unsigned most_jobs = 1024;
constexpr const char jobs_range_text[] = "--jobs takes a number from 1 to 1024";

// Calls take(context, name) with each file argument in order, as the
// command line's rules find them (for the batch, where every one is an
// input).
void for_each_file_argument(int argc, char** argv, void (*take)(void* context, const char* name),
                            void* context);

#endif
