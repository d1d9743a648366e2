// One line of progress on a terminal for a run that takes a while. It is
// drawn over itself with "\r" and erased before any other message, so
// that messages always start on a clean line. Where stderr is not a
// terminal nothing is ever written: scripts see the same bytes as before.
#include "raster/layer.h"
#include "raster/raster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

using progress_clock = std::chrono::steady_clock;

// A quick run shows nothing; a long one is redrawn a few times a second.
constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_interval = std::chrono::milliseconds(250);

struct progress_state {
    bool started = false;
    bool enabled = false;
    bool shown = false;
    unsigned long long done = 0;
    unsigned long long total = 0; // 0 when the size is unknown
    progress_clock::time_point start;
    progress_clock::time_point next_draw;
};

progress_state progress;

// "12.3 MB" and the like: three significant places are plenty here.
int put_amount(char* text, std::size_t size, double bytes)
{
    if (bytes >= 1e9)
        return std::snprintf(text, size, "%.1f GB", bytes / 1e9);
    if (bytes >= 1e6)
        return std::snprintf(text, size, "%.1f MB", bytes / 1e6);
    return std::snprintf(text, size, "%.1f kB", bytes / 1e3);
}

}

void raster_progress_text(char* text, std::size_t size, unsigned long long done,
                          unsigned long long total, double seconds)
{
    char amount[32];
    char rate[32];
    put_amount(amount, sizeof amount, static_cast<double>(total != 0 ? total : done));
    put_amount(rate, sizeof rate, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    if (total != 0) {
        // A file that grows while it is read must not pass 100%.
        unsigned long long share = done >= total ? 100 : done * 100 / total;
        std::snprintf(text, size, "%s: %llu%% of %s read, %s/s",
                      raster_layer.program, share, amount, rate);
    } else {
        std::snprintf(text, size, "%s: %s read, %s/s", raster_layer.program,
                      amount, rate);
    }
}

namespace {

// Starts the line's clock on the first call; true when it is time to
// draw, with seconds since the start.
bool time_to_draw(double& seconds)
{
    if (!progress.started) {
        progress.started = true;
        progress.enabled = !raster_layer.quiet && isatty(STDERR_FILENO) != 0;
        progress.start = progress_clock::now();
        progress.next_draw = progress.start + quiet_start;
        return false;
    }
    if (!progress.enabled)
        return false;
    auto now = progress_clock::now();
    if (now < progress.next_draw)
        return false;
    progress.next_draw = now + redraw_interval;
    seconds = std::chrono::duration<double>(now - progress.start).count();
    return true;
}

void draw(const char* line)
{
    // Back to the line's start, the new text, then clear what a longer
    // earlier text left behind.
    std::fprintf(stderr, "\r%s\033[K", line);
    progress.shown = true;
}

}

void raster_progress(std::FILE* input, std::size_t bytes)
{
    progress.done += bytes;
    const bool first = !progress.started;
    double seconds = 0;
    const bool now = time_to_draw(seconds);
    if (first && progress.enabled) {
        struct stat info {};
        if (fstat(fileno(input), &info) == 0 && S_ISREG(info.st_mode))
            progress.total = static_cast<unsigned long long>(info.st_size);
    }
    if (!now)
        return;
    char line[160];
    raster_progress_text(line, sizeof line, progress.done, progress.total, seconds);
    draw(line);
}

void raster_progress_images_text(char* text, std::size_t size, unsigned long long done,
                                 unsigned long long total, unsigned long long failed,
                                 double seconds)
{
    int length = total != 0
                     ? std::snprintf(text, size, "%s: %llu of %llu images", raster_layer.program,
                                     done, total)
                     : std::snprintf(text, size, "%s: %llu images", raster_layer.program, done);
    if (length < 0 || static_cast<std::size_t>(length) >= size)
        return;
    std::size_t used = static_cast<std::size_t>(length);
    if (failed != 0) {
        length = std::snprintf(text + used, size - used, ", %llu failed", failed);
        if (length < 0 || static_cast<std::size_t>(length) >= size - used)
            return;
        used += static_cast<std::size_t>(length);
    }
    if (total != 0 && done != 0 && done < total) {
        const double left = seconds * static_cast<double>(total - done) / static_cast<double>(done);
        const auto whole = static_cast<unsigned long long>(left + 0.5);
        if (whole >= 3600)
            std::snprintf(text + used, size - used, ", about %lluh%02llum left", whole / 3600,
                          whole / 60 % 60);
        else
            std::snprintf(text + used, size - used, ", about %llu:%02llu left", whole / 60,
                          whole % 60);
    }
}

void raster_progress_images(unsigned long long done, unsigned long long total,
                            unsigned long long failed)
{
    double seconds = 0;
    if (!time_to_draw(seconds))
        return;
    char line[160];
    raster_progress_images_text(line, sizeof line, done, total, failed, seconds);
    draw(line);
}

void raster_progress_clear()
{
    if (!progress.shown)
        return;
    std::fputs("\r\033[K", stderr);
    progress.shown = false;
}

void raster_progress_clear_on_signal()
{
    if (progress.shown) {
        static const char erase[] = "\r\033[K";
        (void)!write(STDERR_FILENO, erase, sizeof erase - 1);
    }
}
