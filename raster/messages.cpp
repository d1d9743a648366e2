// Fatal and informational messages. Everything goes to stderr: stdout may
// carry the image.
#include "layer.h"
#include "raster.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

void raster_fatal(const char* format, ...)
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
    std::exit(1);
}

void raster_note(const char* text)
{
    raster_progress_clear();
    if (!raster_layer.quiet)
        std::fprintf(stderr, "%s: %s\n", raster_layer.program, text);
}
