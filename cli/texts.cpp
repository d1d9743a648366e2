/*
 * Holds the help and version texts and turns a refused outcome into one message on standard error.
 * Single runs and batch images share one switch over the failure kind; they differ only in the
 * prefix they pass, which decides whether messages that lack the input's name get it ahead. The
 * memory refusal can also be formatted into a caller's buffer beforehand, so that a signal handler
 * has only to write finished bytes.
 */
#include "cli/texts.h"

#include "cli/exactly.h"

// The version of JBIG-KIT the tool was built with, for --version.
#include "conversion/library/jbig_kit.h"

#include "raster/raster.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

// Plain literal, so no constant feeds it: the 268435456 below is default_unknown_length_pixels (1
// << 28) spelled out, and the two must change together.
const char* const program_help_text =
    "Usage: unjbig [options] [input.jbg|- [output]]\n"
    "       unjbig [options] --output-dir=DIR [--files-from=LIST] [FILE...]\n"
    "Converts one JBIG image (BIE) to PBM, or to PGM when it has several bit\n"
    "planes; to PNG or TIFF when the output's name ends in .png, .tif or .tiff.\n"
    "Reads standard input and writes standard output when no file is named;\n"
    "standard input must be a file or a pipe, not a terminal. A run of over a\n"
    "second shows its progress when standard error is a terminal.\n"
    "With --output-dir it converts many images in one run, each FILE into DIR.\n"
    "\n"
    "  -b          read the planes as plain binary digits, not as a Gray code\n"
    "  -d          print the header of the input file named after it instead\n"
    "              of converting\n"
    "  -p PLANE    write only bit plane PLANE (0 is the most significant), as PBM\n"
    "  -x WIDTH    stop at the largest resolution layer at most WIDTH pixels wide\n"
    "  -y HEIGHT   stop at the largest resolution layer at most HEIGHT pixels high\n"
    "  --          take every later argument as a file name\n"
    "  -           as the input: standard input\n"
    "  --format=pnm|png|tiff\n"
    "              write this format, whatever the output's name (standard\n"
    "              output included)\n"
    "  --plain     write plain PBM/PGM (P1/P2) instead of binary (P4/P5)\n"
    "  --quiet     print no informational notes and no progress\n"
    "  --max-pixels=N\n"
    "              refuse images of more than N pixels (0: no limit); streams of\n"
    "              unknown length stop at 268435456 pixels unless this is given\n"
    "  --output-dir=DIR\n"
    "              convert every FILE into DIR (made when missing): NAME.jbg\n"
    "              becomes DIR/NAME.pbm, or .pgm for several planes, .png or .tif\n"
    "              with --format; an image that fails is said and the rest go on,\n"
    "              then \"N of M images converted\"; -d and - are not taken\n"
    "  --files-from=LIST\n"
    "              with --output-dir, also convert the files LIST names, one a\n"
    "              line (- reads the names from standard input)\n"
    "  --null      the names in LIST end with NUL bytes (find -print0)\n"
    "  --jobs=N    with --output-dir, convert N images at once (default: one per\n"
    "              processor)\n"
    "  --force     with --output-dir, replace outputs that exist\n"
    "  --help      print this summary and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Option letters combine (-bd) and ignore case. The options that start with\n"
    "\"--\" count only ahead of any other argument that starts with \"--\".\n"
    "See unjbig(1) for the details.\n";

// Joined at compile time, so both macros must be string literals.
const char* const program_version_text =
    "unjbig " UNJBIG_VERSION "\n"
    "built with JBIG-KIT " JBG_VERSION "\n";

void print_usage_error(const char* program_name, const char* reason)
{
    if (reason != nullptr)
        std::fprintf(stderr, "%s: %s\n", program_name, reason);
    std::fprintf(stderr, "%s:  See man page for details.", program_name);
}

namespace {

// The message for a refused conversion; the texts that do not name the
// input get about (say "'scan.jbg': ") ahead.
void print_refusal(const outcome& result, const char* input_name, const char* about)
{
    // What value and detail mean depends on why. Formats that begin with %s take about; the others
    // already name the input and would say it twice. For a missing plane with value 4, a single
    // run says "Image has only 4 planes!" and a batch "'scan.jbg': Image has only 4 planes!".
    switch (result.why) {
    case failure_kind::decoder:
        raster_error("Problem with input file '%s': %s\n", input_name,
                     decoder_text(result.value));
        break;
    case failure_kind::read_error:
        // Zero means no errno was recorded, and strerror(0) would describe success, hence the
        // fixed words.
        raster_error("Problem while reading input file '%s': %s\n", input_name,
                     result.value != 0 ? std::strerror(static_cast<int>(result.value))
                                       : "read failed");
        break;
    case failure_kind::missing_plane:
        // The value is the image's plane count, not the plane asked for: planes count from 0, so
        // -p 4 on a 4-plane image ends here.
        raster_error("%sImage has only %d planes!\n", about, static_cast<int>(result.value));
        break;
    case failure_kind::too_many_planes:
        // Here detail is the subject of "holds at most". The 16 is fixed text, while the header
        // check compares with gray_max_planes.
        raster_error("%sImage has %d planes; %s holds at most 16. "
                     "Use -p to extract one plane.\n",
                     about, static_cast<int>(result.value), result.detail);
        break;
    case failure_kind::too_many_pixels:
        // The value is the limit that was exceeded, not the image's size.
        raster_error("Problem with input file '%s': image has more than %llu pixels "
                     "(--max-pixels=N sets the limit, 0 lifts it)\n",
                     input_name, static_cast<unsigned long long>(result.value));
        break;
    case failure_kind::write_error:
        raster_error("%serror writing output: %s", about,
                     result.value != 0 ? std::strerror(static_cast<int>(result.value))
                                       : "write failed");
        break;
    case failure_kind::encoder_error:
        // Can come from the header check alone, before anything is decoded or written.
        raster_error("%serror writing output: %s", about, result.detail);
        break;
    // The switch has no default, so a compiler can warn when a new failure kind lacks a message.
    case failure_kind::none:
        break;
    }
}

}

void write_text(const char* text)
{
    (void)write_exactly(STDERR_FILENO, text, std::strlen(text));
}

void print_failure(const outcome& result, const char* input_name)
{
    print_refusal(result, input_name, "");
}

void print_image_failure(const outcome& result, const char* input_name)
{
    // A name of any length, without allocating: a message about memory
    // must not need memory to be said.
    char about[4200];
    // The prefix adds four characters and the NUL, so names up to 4195 bytes fit; a longer one is
    // cut and loses the closing quote and colon too.
    std::snprintf(about, sizeof about, "'%s': ", input_name);
    print_refusal(result, input_name, about);
}

bool codec_missing(image_format format)
{
    const char* why = format_unavailable(format);
    if (why == nullptr)
        return false;
    // PNM needs no library and has already returned false, so anything but PNG is TIFF here.
    raster_error("cannot write %s images: %s", format == image_format::png ? "PNG" : "TIFF", why);
    return true;
}

void format_memory_refusal(char* text, unsigned long size, const char* input_name)
{
    // Repeats the wording of the decoder case in print_refusal, with the program's name put in by
    // hand; keep the two in step. If size is too small, the end is cut, reason and newline first.
    std::snprintf(text, size, "%s: Problem with input file '%s': %s\n", raster_program(),
                  input_name, decoder_text(no_memory().value));
}
