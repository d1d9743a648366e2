// Start-up, the tool's messages and the maxval helper. Everything goes to
// stderr: stdout may carry the image.
#include "raster/layer.h"
#include "raster/raster.h"

#include <cstdarg>
#include <cstring>

raster_settings raster_layer;

void raster_init(const char* program, bool quiet)
{
    if (program != nullptr && program[0] != '\0') {
        const char* slash = std::strrchr(program, '/');
        raster_layer.program = slash != nullptr ? slash + 1 : program;
    }
    raster_layer.quiet = quiet;
}

const char* raster_program()
{
    return raster_layer.program;
}

void raster_error(const char* format, ...)
{
    raster_progress_clear();
    std::fprintf(stderr, "%s: ", raster_layer.program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    // Messages that do not end their own line get one, so the shell prompt
    // never lands behind them.
    std::size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n')
        std::fputc('\n', stderr);
}

void raster_note(const char* text)
{
    raster_progress_clear();
    if (!raster_layer.quiet)
        std::fprintf(stderr, "%s: %s\n", raster_layer.program, text);
}

unsigned long raster_maxval_for_bits(int bits)
{
    if (bits <= 0)
        return 0;
    if (bits >= 32)
        return 0xffffffffUL;
    return (1UL << bits) - 1;
}
