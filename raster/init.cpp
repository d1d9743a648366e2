// Start-up of the support layer: the program's name for messages, and the
// layer's own arguments.
#include "layer.h"
#include "raster.h"

#include <cstdlib>
#include <cstring>

raster_settings raster_layer;

namespace {

[[noreturn]] void print_and_exit(const char* text)
{
    raster_write_bytes(stdout, text, std::strlen(text));
    // A help text that never reached its reader is a failure like any
    // other lost output.
    raster_close(stdout);
    std::exit(0);
}

// Acts on one of the layer's arguments; false when the argument is not one.
bool take_layer_argument(const char* argument)
{
    if (std::strcmp(argument, "--help") == 0)
        print_and_exit(program_help_text);
    if (std::strcmp(argument, "--version") == 0)
        print_and_exit(program_version_text);
    if (std::strcmp(argument, "--plain") == 0)
        raster_layer.plain = true;
    else if (std::strcmp(argument, "--quiet") == 0)
        raster_layer.quiet = true;
    else
        return false;
    return true;
}

}

void raster_init(int* argc, char** argv)
{
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        raster_layer.program = slash != nullptr ? slash + 1 : argv[0];
    }
    // Scanning stops at the first other "--" argument: from there on the
    // program's own rules decide, so "--" still ends its options and a
    // file named "--help" can be given after it.
    int kept = 1;
    int i = 1;
    for (; i < *argc; ++i) {
        const char* argument = argv[i];
        if (take_layer_argument(argument))
            continue;
        argv[kept++] = argv[i];
        if (std::strncmp(argument, "--", 2) == 0) {
            ++i;
            break;
        }
    }
    for (; i < *argc; ++i)
        argv[kept++] = argv[i];
    if (*argc > 0) {
        *argc = kept;
        argv[kept] = nullptr;
    }
}
