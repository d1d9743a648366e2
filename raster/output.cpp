// Writing bytes and closing the output. A failed write is fatal at once:
// the tool must never exit 0 after output was lost.
#include "layer.h"
#include "raster.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {
[[noreturn]] void write_failed(int error)
{
    raster_fatal("error writing output: %s",
                 error != 0 ? std::strerror(error) : "write failed");
}
}

void raster_write_bytes(std::FILE* out, const void* bytes, std::size_t count)
{
    errno = 0;
    if (count != 0 && std::fwrite(bytes, 1, count, out) != count)
        write_failed(errno);
}

void raster_write_text(std::FILE* out, const char* format, ...)
{
    errno = 0;
    va_list args;
    va_start(args, format);
    int written = std::vfprintf(out, format, args);
    va_end(args);
    if (written < 0)
        write_failed(errno);
}

void raster_close(std::FILE* out)
{
    errno = 0;
    int error = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0)
        error = errno != 0 ? errno : EIO;
    if (std::fclose(out) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0)
        write_failed(error);
}
