#include "conversion/io/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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

// From the first byte written into a file that can be taken back until
// the image is committed or taken back, the caller's signal handler may
// empty it: the caller is told which file that is, and when none is.
void arm(output_target& out, bool armed)
{
    if (out.callbacks != nullptr && out.callbacks->output_armed != nullptr)
        out.callbacks->output_armed(out.callbacks->context, armed ? out.descriptor : -1);
}

// A write is told to the caller while it is under way, on the thread that
// writes, right before it starts and right after it ends: a handler that
// points the descriptor elsewhere lets it end before it empties the file.
struct write_under_way {
    const conversion_callbacks* callbacks = nullptr;
    explicit write_under_way(const output_target& out)
    {
        if (out.callbacks != nullptr && out.callbacks->write_starts != nullptr) {
            callbacks = out.callbacks;
            callbacks->write_starts(callbacks->context);
        }
    }
    ~write_under_way()
    {
        if (callbacks != nullptr)
            callbacks->write_ends(callbacks->context);
    }
    write_under_way(const write_under_way&) = delete;
    write_under_way& operator=(const write_under_way&) = delete;
};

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
    write_under_way counted(out);
    if (!write_all(out.descriptor, out.buffer.data, out.buffered, out.error))
        return false;
    out.buffered = 0;
    return true;
}

void judge(output_target& out)
{
    if (!out.judged) {
        out.judged = true;
        out.can_take_back = takes_back(out.descriptor, out.named);
    }
}

}

void output_open(output_target& out, int descriptor, bool named, const output_form& form,
                 const conversion_callbacks* callbacks, memory_ledger& ledger)
{
    out.descriptor = descriptor;
    out.named = named;
    out.form = form;
    out.callbacks = callbacks;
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
            arm(out, true);
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    out.written += count;
    if (count >= out.buffer.size) {
        if (!flush_buffer(out))
            return false;
        out.file_touched = true;
        write_under_way counted(out);
        return write_all(out.descriptor, from, count, out.error);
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
    write_under_way counted(out);
    auto* from = static_cast<const unsigned char*>(bytes);
    for (std::size_t done = 0; done < count;) {
        ssize_t n = pwrite(out.descriptor, from + done, count - done,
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

bool output_can_take_back(const output_target& out)
{
    return !out.file_touched || out.can_take_back;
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
        if (ftruncate(out.descriptor, 0) != 0 || lseek(out.descriptor, 0, SEEK_SET) != 0)
            error = errno;
    }
    arm(out, false);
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
            if (write_all(out.descriptor, bytes + done, n, out.error))
                done += n;
        }
        out.held = {};
    }
    flush_buffer(out);
    int error = out.error;
    if (error != 0 && out.file_touched && out.can_take_back)
        (void)ftruncate(out.descriptor, 0);
    // Complete, or emptied: from now on no handler may touch the file,
    // whose descriptor the caller closes.
    arm(out, false);
    free_buffer(out.buffer);
    out.error = error;
    return error;
}
