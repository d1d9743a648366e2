#include "conversion/io/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The file an image is being written into and may be taken back from:
// read by the signal handlers, -1 when there is none.
std::atomic<int> armed_descriptor {-1};

bool same_file(const struct stat& a, int fd)
{
    struct stat b {};
    return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether bytes written to fd can be taken back by emptying the file.
bool takes_back(int fd, bool named)
{
    struct stat out {};
    if (fd < 0 || fstat(fd, &out) != 0 || !S_ISREG(out.st_mode) || out.st_size != 0)
        return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || (flags & O_ACCMODE) == O_RDONLY ||
        lseek(fd, 0, SEEK_CUR) != 0)
        return false;
    // Messages on standard error would land in the image; a named output
    // that is standard output (/dev/stdout) shares it with other writers.
    if (same_file(out, STDERR_FILENO))
        return false;
    return !named || !same_file(out, STDOUT_FILENO);
}

// A signal that ends the run while an image streams into a file: the
// file is emptied first, then the signal does what it would have done.
void on_ending_signal(int signal_number)
{
    output_take_back_on_signal();
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void arm(int fd)
{
    static bool handlers_set = false;
    if (!handlers_set) {
        handlers_set = true;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal the caller ignores stays ignored.
            if (sigaction(signal_number, &action, &old) == 0 && old.sa_handler == SIG_IGN)
                sigaction(signal_number, &old, nullptr);
        }
    }
    armed_descriptor.store(fd);
}

// Writes all of count bytes; a part may reach the file before a failure.
bool write_all(int fd, const unsigned char* bytes, std::size_t count, int& error)
{
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool flush_buffer(output_target& out)
{
    if (out.buffered == 0 || out.error != 0)
        return out.error == 0;
    out.file_touched = true;
    if (!write_all(fileno(out.stream), out.buffer.data, out.buffered, out.error))
        return false;
    out.buffered = 0;
    return true;
}

void judge(output_target& out)
{
    if (!out.judged) {
        out.judged = true;
        out.can_take_back = takes_back(fileno(out.stream), out.named);
    }
}

}

void output_open(output_target& out, std::FILE* stream, bool named, memory_ledger& ledger)
{
    out.stream = stream;
    out.named = named;
    out.ledger = &ledger;
}

bool output_begin(output_target& out, bool provisional, bool patches, std::uint64_t expected)
{
    judge(out);
    out.holding = !out.can_take_back && (provisional || patches);
    out.reserved = false;
    if (out.holding && expected > 0) {
        if (expected > SIZE_MAX || !make_room(out.held, *out.ledger, static_cast<std::size_t>(expected))) {
            out.out_of_room = true;
            return false;
        }
        out.reserved = true;
    }
    return true;
}

bool output_write(output_target& out, const void* bytes, std::size_t count)
{
    if (out.error != 0)
        return false;
    if (out.holding) {
        if (!append_bytes(out.held, *out.ledger, bytes, count)) {
            out.out_of_room = true;
            out.error = ENOMEM;
            return false;
        }
        out.written += count;
        return true;
    }
    if (out.buffer.data == nullptr) {
        // A pipe's capacity per call costs next to nothing; larger buffers
        // gained nothing measurable.
        out.buffer = charge_buffer(*out.ledger, output_buffer_bytes);
        if (out.buffer.data == nullptr) {
            out.out_of_room = true;
            out.error = ENOMEM;
            return false;
        }
        if (out.can_take_back)
            arm(fileno(out.stream));
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    out.written += count;
    if (count >= out.buffer.size) {
        if (!flush_buffer(out))
            return false;
        out.file_touched = true;
        return write_all(fileno(out.stream), from, count, out.error);
    }
    if (out.buffer.size - out.buffered < count && !flush_buffer(out))
        return false;
    std::memcpy(out.buffer.data + out.buffered, from, count);
    out.buffered += count;
    return true;
}

bool output_patch(output_target& out, std::uint64_t offset, const void* bytes,
                  std::size_t count)
{
    if (out.error != 0)
        return false;
    if (offset > out.written || count > out.written - offset) {
        out.error = EINVAL;
        return false;
    }
    if (out.holding) {
        std::memcpy(out.held.room.data + offset, bytes, count);
        return true;
    }
    if (!out.can_take_back) {
        out.error = ESPIPE;
        return false;
    }
    if (!flush_buffer(out))
        return false;
    out.file_touched = true;
    auto* from = static_cast<const unsigned char*>(bytes);
    for (std::size_t done = 0; done < count;) {
        ssize_t n = pwrite(fileno(out.stream), from + done, count - done,
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

byte_sink output_sink(output_target& out)
{
    byte_sink sink;
    sink.owner = &out;
    sink.write = [](void* owner, const void* bytes, std::size_t count) {
        return output_write(*static_cast<output_target*>(owner), bytes, count);
    };
    sink.patch = [](void* owner, std::uint64_t offset, const void* bytes, std::size_t count) {
        return output_patch(*static_cast<output_target*>(owner), offset, bytes, count);
    };
    return sink;
}

bool output_take_back(output_target& out)
{
    out.held = {};
    // The buffer goes too: the full decoder's run that follows a give-back
    // counts one of its own, and must find the room a run of its own would.
    free_buffer(out.buffer);
    out.buffered = 0;
    out.written = 0;
    out.out_of_room = false;
    out.reserved = false;
    int error = 0;
    // Only a file the run may empty; what went into any other output
    // cannot be taken back.
    if (out.file_touched && out.can_take_back) {
        int fd = fileno(out.stream);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
            error = errno;
    }
    out.file_touched = false;
    out.error = error;
    return error == 0;
}

int output_commit(output_target& out)
{
    if (out.holding && out.error == 0) {
        out.holding = false;
        const unsigned char* bytes = out.held.room.data;
        std::size_t size = out.held.size;
        // Written in pieces, so that a full disk is found early.
        for (std::size_t done = 0; done < size && out.error == 0;) {
            std::size_t n = size - done < (1u << 20) ? size - done : (1u << 20);
            out.file_touched = true;
            if (write_all(fileno(out.stream), bytes + done, n, out.error))
                done += n;
        }
        out.held = {};
    }
    flush_buffer(out);
    int error = out.error;
    if (error != 0 && out.file_touched && out.can_take_back)
        (void)ftruncate(fileno(out.stream), 0);
    // No handler may touch the descriptor once it is closed: its number
    // could be another file's by then.
    armed_descriptor.store(-1);
    if (std::fclose(out.stream) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    free_buffer(out.buffer);
    out.error = error;
    return error;
}

void output_take_back_on_signal()
{
    int fd = armed_descriptor.load();
    if (fd >= 0)
        (void)ftruncate(fd, 0);
}
