// The command line: options, the input and output positions, and the
// exact messages for usage errors and failed opens.
#include "converter.h"
#include "raster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* program_name = "unjbig";

namespace {

[[noreturn]] void usage_error()
{
    std::fprintf(stderr, "%s:  See man page for details.", program_name);
    std::exit(1);
}

// perror with the prefix "'" closes the quote the first half opened.
[[noreturn]] void open_failed(const char* which, const char* name)
{
    std::fprintf(stderr, "Can't open %s file '%s", which, name);
    std::perror("'");
    std::exit(1);
}

// Opening the output truncates it, so an output that is the input itself
// (by any path or link) would destroy the image before it is read.
bool output_is_input(const char* output_name, std::FILE* input)
{
    struct stat in_stat {};
    struct stat out_stat {};
    if (fstat(fileno(input), &in_stat) != 0 || stat(output_name, &out_stat) != 0)
        return false;
    return S_ISREG(in_stat.st_mode) && in_stat.st_dev == out_stat.st_dev &&
           in_stat.st_ino == out_stat.st_ino;
}

void read_from(run_settings& settings, int argc, char** argv, int first,
               bool open_files);

// Nothing typed on a terminal is a JBIG image: refuse at once rather than
// wait for one.
void refuse_terminal_input(const run_settings& settings)
{
    if (settings.input != stdin || isatty(STDIN_FILENO) == 0)
        return;
    std::fprintf(stderr,
                 "%s: will not read a JBIG image from a terminal; give a file "
                 "or a pipe (see '%s --help')\n",
                 program_name, program_name);
    std::exit(1);
}

// argv[next] is the argument after this one.
void take_file_argument(run_settings& settings, char* argument,
                        bool open_files, int argc, char** argv, int next)
{
    int position = settings.positional_count++;
    if (position >= 2)
        usage_error();
    if (!open_files)
        return;
    if (position == 0) {
        if (std::strcmp(argument, "-") != 0) {
            settings.input_name = argument;
            settings.input = std::fopen(argument, "rb");
            if (settings.input == nullptr)
                open_failed("input", argument);
        }
        if (settings.report_header != 0) {
            refuse_terminal_input(settings);
            print_header_report(settings.input);
            // The report is the output here: a failed write must not
            // end in success.
            raster_close(stdout);
            std::exit(0);
        }
        return;
    }
    // Opening truncates: a usage error further on must not cost a file
    // the user never meant as output (say the second name of a glob).
    run_settings rest = settings;
    read_from(rest, argc, argv, next, false);
    refuse_terminal_input(settings);
    if (output_is_input(argument, settings.input)) {
        std::fprintf(stderr,
                     "Can't open output file '%s': it is the input file\n",
                     argument);
        std::exit(1);
    }
    settings.output = std::fopen(argument, "wb");
    if (settings.output == nullptr)
        open_failed("output", argument);
}

// Reads argv[first] onward into settings. With open_files false nothing
// is opened or reported: the arguments are only checked for a usage error.
void read_from(run_settings& settings, int argc, char** argv, int first,
               bool open_files)
{
    for (int i = first; i < argc; ++i) {
        char* argument = argv[i];
        if (settings.options_ended != 0 || argument[0] != '-') {
            take_file_argument(settings, argument, open_files, argc, argv, i + 1);
            continue;
        }
        if (argument[1] == '\0') {
            // A bare "-" names standard input for the input position and
            // is ignored once that position is taken.
            if (settings.positional_count == 0)
                settings.positional_count = 1;
            continue;
        }
        for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
            int option = std::tolower(static_cast<unsigned char>(*letter));
            if (option == 'b') {
                settings.use_gray_code = 0;
            } else if (option == 'd') {
                settings.report_header = 1;
            } else if (option == '-') {
                settings.options_ended = 1;
            } else if (option == 'p' || option == 'x' || option == 'y') {
                // A value letter takes the whole next argument and ends
                // this one: later letters in it are ignored.
                if (i + 1 >= argc)
                    usage_error();
                const char* value = argv[++i];
                if (option == 'p')
                    settings.selected_plane = std::atoi(value);
                else if (option == 'x')
                    settings.max_width = static_cast<unsigned long>(std::atol(value));
                else
                    settings.max_height = static_cast<unsigned long>(std::atol(value));
                break;
            } else {
                usage_error();
            }
        }
    }
}

}

run_settings read_arguments(int argc, char** argv)
{
    run_settings settings;
    read_from(settings, argc, argv, 1, true);
    refuse_terminal_input(settings);
    return settings;
}
