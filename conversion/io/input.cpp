#include "conversion/io/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Fills block as fread would, read by read: a pipe gives what it has, so
// the block is filled until the end of the input or a failure.
std::size_t read_block(int fd, unsigned char* block, int& error)
{
    std::size_t got = 0;
    while (got < read_block_size) {
        ssize_t n = ::read(fd, block + got, read_block_size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    return got;
}

}

void input_open(input_source& source, int descriptor, const char* name,
                const conversion_callbacks* callbacks)
{
    source.descriptor = descriptor;
    source.name = name;
    source.callbacks = callbacks;
    struct stat info {};
    source.seekable = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
                      (source.start = lseek(descriptor, 0, SEEK_CUR)) >= 0;
}

std::size_t input_peek(input_source& source, memory_ledger& ledger, unsigned char* block,
                       unsigned char* bytes, std::size_t count)
{
    if (source.kept.size == 0 && !source.read_failed) {
        bool keeping = source.keep;
        source.keep = true;
        input_read(source, ledger, block);
        source.keep = keeping;
        source.replay_at = 0;
    }
    std::size_t n = std::min(count, source.kept.size);
    if (n > 0)
        std::memcpy(bytes, source.kept.room.data, n);
    return n;
}

bool input_keep(input_source& source, memory_ledger& ledger, std::size_t reserve)
{
    source.keep = true;
    source.reserve = reserve;
    if (!source.seekable)
        return true;
    // The file's size is known: its room is taken at once, with a block to
    // spare for the read that finds its end.
    struct stat info {};
    off_t at = lseek(source.descriptor, 0, SEEK_CUR);
    if (fstat(source.descriptor, &info) != 0 || at < 0)
        return false;
    std::size_t rest = info.st_size > at ? static_cast<std::size_t>(info.st_size - at) : 0;
    return make_room(source.kept, ledger, rest + read_block_size, reserve);
}

std::size_t input_read(input_source& source, memory_ledger& ledger, unsigned char* block)
{
    if (source.replay_at < source.kept.size) {
        std::size_t n = std::min(read_block_size, source.kept.size - source.replay_at);
        std::memcpy(block, source.kept.room.data + source.replay_at, n);
        source.replay_at += n;
        if (source.replay_at == source.kept.size && !source.keep) {
            // Replayed to the end: the bytes are not needed any more.
            source.kept = {};
            source.replay_at = 0;
        }
        return n;
    }
    if (source.read_failed) {
        source.failed = true;
        return 0;
    }
    if (source.at_end)
        return 0;
    if (source.keep && !make_room(source.kept, ledger, read_block_size, source.reserve)) {
        source.out_of_room = true;
        return 0;
    }
    int error = 0;
    std::size_t got = read_block(source.descriptor, block, error);
    const bool failed = error != 0;
    source.at_end = got < read_block_size && !failed;
    if (got > 0 && source.callbacks != nullptr && source.callbacks->progress != nullptr)
        source.callbacks->progress(source.callbacks->context, got);
    if (source.keep) {
        append_bytes(source.kept, ledger, block, got);
        source.replay_at = source.kept.size;
    }
    if (failed) {
        // Reading ends here. Only a reader that reaches this point sees
        // the failure: one that stops earlier in a replay must not.
        source.read_failed = true;
        source.failed = got == 0;
        source.error = error;
    }
    return got;
}

const unsigned char* input_kept(const input_source& source)
{
    return source.kept.room.data;
}

std::size_t input_kept_size(const input_source& source)
{
    return source.kept.size;
}

bool input_rewind(input_source& source)
{
    source.keep = false;
    source.reserve = 0;
    source.out_of_room = false;
    source.failed = false;
    if (source.seekable) {
        source.kept = {};
        source.replay_at = 0;
        source.read_failed = false;
        source.at_end = false;
        return lseek(source.descriptor, source.start, SEEK_SET) == source.start;
    }
    source.replay_at = 0;
    if (source.kept.size == 0)
        source.kept = {};
    return true;
}
