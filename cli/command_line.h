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
    // before anything is opened.
    bool early_usage_error = false;

    // The output's format: --format's, else the output name's extension
    // (.png, .tif, .tiff in any letter case), else PBM/PGM.
    bool format_given = false;
    image_format format = image_format::pnm;

    // The input position: taken by a name, or by "-" for standard input.
    bool input_taken = false;
    const char* input_name = nullptr; // null: standard input
    int input_at = 0;                 // the argument that took it
    bool report_header = false;       // -d was in force when it was taken
    const char* output_name = nullptr; // null: standard output
    int usage_error_at = 0;           // the argument where the first usage error is, or 0
};

command_line parse_command_line(int argc, char** argv);

#endif
