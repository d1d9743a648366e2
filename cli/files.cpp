#include "cli/files.h"

#include "cli/header_report.h"
#include "cli/texts.h"
#include "raster/raster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int open_failed(const char* which, const char* name)
{
    return report_open_failure(which, name);
}

// Whether a file the image would be written to is the input itself (by
// any path, link or descriptor): the same regular file, which writing
// would change under its reader -- opening a named one truncates it,
// appending adds to it -- or the same pipe or FIFO, where the run would
// hold a write end of its own input, which then never ends. A device is
// no such file: /dev/null may be both.
bool is_input(const struct stat& output, std::FILE* input)
{
    struct stat in_stat {};
    if (fstat(fileno(input), &in_stat) != 0 ||
        !(S_ISREG(in_stat.st_mode) || S_ISFIFO(in_stat.st_mode)))
        return false;
    return in_stat.st_dev == output.st_dev && in_stat.st_ino == output.st_ino;
}

int refuse_named_output(const char* name)
{
    std::fprintf(stderr, "Can't open output file '%s': it is the input file\n", name);
    return 1;
}

// Standard output carries the image, or the header report: it must not
// be the input either.
bool refuse_standard_output(const command_line& line, const run_files& files)
{
    struct stat out_stat {};
    if (fstat(STDOUT_FILENO, &out_stat) != 0 || !is_input(out_stat, files.input))
        return false;
    std::fprintf(stderr, "%s: standard output is the input file; give another output\n",
                 line.program_name);
    return true;
}

// Inputs that can never hold an image, refused before they are read.
// Nothing typed on a terminal is a JBIG image: refuse at once rather than
// wait for one. A directory opens for reading, but every read of it fails
// (or, in the header report, would look like an empty file): it is
// refused as open() refuses writing to one.
bool refuse_input(const command_line& line, const run_files& files)
{
    if (files.input == stdin && isatty(STDIN_FILENO) != 0) {
        std::fprintf(stderr,
                     "%s: will not read a JBIG image from a terminal; give a file "
                     "or a pipe (see '%s --help')\n",
                     line.program_name, line.program_name);
        return true;
    }
    struct stat in_stat {};
    if (fstat(fileno(files.input), &in_stat) != 0 || !S_ISDIR(in_stat.st_mode))
        return false;
    errno = EISDIR;
    open_failed("input", files.input_name);
    return true;
}

// Standard output carries a text, and a text that never reached its
// reader is a failure like any other lost output.
int close_standard_output()
{
    errno = 0;
    bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int error = errno;
    if (std::fclose(stdout) != 0 && !lost) {
        lost = true;
        error = errno;
    }
    if (!lost)
        return 0;
    raster_error("error writing output: %s", error != 0 ? std::strerror(error) : "write failed");
    return 1;
}

int print_text(const char* text)
{
    std::fputs(text, stdout);
    return close_standard_output();
}

}

void guard_standard_descriptors()
{
    // As the C library does for privileged programs, each closed one gets
    // a device that refuses its direction: reads fail on 0, writes on 1
    // and 2. An image sent to a closed standard output then fails like any
    // lost write; notes to a closed standard error are simply not seen.
    struct guard {
        int descriptor;
        const char* device;
        int mode;
    };
    static constexpr guard guards[] = {
        {STDIN_FILENO, "/dev/full", O_WRONLY},
        {STDOUT_FILENO, "/dev/null", O_RDONLY},
        {STDERR_FILENO, "/dev/null", O_RDONLY},
    };
    for (const guard& g : guards) {
        if (fcntl(g.descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open() returns this one.
        int opened = open(g.device, g.mode | O_NOCTTY);
        if (opened != g.descriptor) {
            // Without the device there is no safe way on: stop before any
            // file is opened.
            std::_Exit(1);
        }
    }
}

int report_open_failure(const char* which, const char* name)
{
    // perror with the prefix "'" closes the quote the first half opened.
    std::fprintf(stderr, "Can't open %s file '%s", which, name);
    std::perror("'");
    return 1;
}

int answer_without_files(const command_line& line)
{
    if (line.help)
        return print_text(program_help_text);
    if (line.version)
        return print_text(program_version_text);
    if (line.early_usage_error) {
        print_usage_error(line.program_name, line.usage_reason);
        return 1;
    }
    return -1;
}

int open_files(const command_line& line, run_files& files)
{
    if (int status = answer_without_files(line); status >= 0)
        return status;
    bool usage_error = line.usage_error_at != 0;
    bool input_first = line.input_taken && (!usage_error || line.input_at < line.usage_error_at);
    if (input_first) {
        if (line.input_name != nullptr) {
            files.input_name = line.input_name;
            files.input = std::fopen(line.input_name, "rb");
            if (files.input == nullptr)
                return open_failed("input", line.input_name);
            if (refuse_input(line, files))
                return 1;
        }
        if (line.report_header) {
            if (refuse_input(line, files) || refuse_standard_output(line, files))
                return 1;
            print_header_report(files.input);
            return close_standard_output();
        }
    }
    if (usage_error) {
        print_usage_error(line.program_name);
        return 1;
    }
    if (refuse_input(line, files))
        return 1;
    if (line.output_name == nullptr)
        return refuse_standard_output(line, files) ? 1 : -1;
    // Looked at before opening, which would truncate the input, and again
    // once open: what the descriptor is decides, should the name have led
    // elsewhere in between.
    struct stat out_stat {};
    if (stat(line.output_name, &out_stat) == 0 && is_input(out_stat, files.input))
        return refuse_named_output(line.output_name);
    files.output = std::fopen(line.output_name, "wb");
    if (files.output == nullptr)
        return open_failed("output", line.output_name);
    if (fstat(fileno(files.output), &out_stat) == 0 && is_input(out_stat, files.input)) {
        std::fclose(files.output);
        files.output = stdout;
        return refuse_named_output(line.output_name);
    }
    files.output_named = true;
    return -1;
}
