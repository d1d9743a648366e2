// Writing bytes and closing the output. A failed write is fatal at once:
// the tool must never exit 0 after output was lost.
#include "layer.h"
#include "raster.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
[[noreturn]] void write_failed(int error)
{
    raster_fatal("error writing output: %s",
                 error != 0 ? std::strerror(error) : "write failed");
}

// The default buffer of a file or pipe is a few KiB, which turns a large
// image into thousands of write calls. A pipe's own capacity per call
// costs next to nothing and adds little to the resident size; larger
// buffers gained nothing measurable.
constexpr std::size_t output_buffer_size = 64 * 1024;

// The stream that has the large buffer, and the buffer, released when
// that stream is closed. One at a time: a second stream keeps the default.
std::FILE* buffered_stream = nullptr;
char* output_buffer = nullptr;
}

void raster_prepare_output(std::FILE* out)
{
    if (output_buffer != nullptr)
        return;
    output_buffer = static_cast<char*>(std::malloc(output_buffer_size));
    if (output_buffer == nullptr)
        return; // the default buffer does as well, only slower
    if (std::setvbuf(out, output_buffer, _IOFBF, output_buffer_size) != 0) {
        std::free(output_buffer);
        output_buffer = nullptr;
        return;
    }
    buffered_stream = out;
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
    raster_progress_clear();
    errno = 0;
    int error = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0)
        error = errno != 0 ? errno : EIO;
    if (std::fclose(out) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    if (out == buffered_stream) {
        std::free(output_buffer);
        output_buffer = nullptr;
        buffered_stream = nullptr;
    }
    if (error != 0)
        write_failed(error);
}
