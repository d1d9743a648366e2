/*
 * Hands a stream out in blocks of at most read_block_size and can hold the bytes read so that they
 * are given out again. input_open notes where the stream stands and whether it can be sought;
 * input_keep turns holding on, and input_peek holds one block for itself. input_read serves the
 * held bytes from replay_at first and only then goes to the stream. input_rewind seeks back where
 * it can and otherwise replays what was held, so a pipe must be kept before it is rewound.
 */
#include "io/input.h"

#include "raster/raster.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

void input_open(input_source& source, std::FILE* stream, const char* name)
{
    source.stream = stream;
    source.name = name;
    struct stat info {};
    source.start = std::ftell(stream);
    source.seekable = fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode) &&
                      source.start >= 0;
}

std::size_t input_peek(input_source& source, memory_ledger& ledger, unsigned char* bytes,
                       std::size_t count)
{
    // With nothing held yet, one block is read with keeping forced on so that it lands in kept;
    // replay_at then goes back to 0, so the next input_read gives the same bytes again.
    if (source.kept.size == 0 && !source.read_failed) {
        unsigned char block[read_block_size];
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
    long at = std::ftell(source.stream);
    if (fstat(fileno(source.stream), &info) != 0 || at < 0)
        return false;
    // A file of 1000 bytes standing at 200 has a rest of 800. At or past the end it is 0, because
    // the difference would wrap as an unsigned size.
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
    // Room is made before fread, so a refusal takes no bytes off the stream.
    if (source.keep && !make_room(source.kept, ledger, read_block_size, source.reserve)) {
        source.out_of_room = true;
        return 0;
    }
    std::size_t got = std::fread(block, 1, read_block_size, source.stream);
    if (got > 0)
        raster_progress(source.stream, got);
    if (source.keep) {
        append_bytes(source.kept, ledger, block, got);
        // The caller has this block already; without this step the next call would replay it.
        source.replay_at = source.kept.size;
    }
    if (got < read_block_size && std::ferror(source.stream) != 0) {
        // Reading ends here. Only a reader that reaches this point sees
        // the failure: one that stops earlier in a replay must not.
        std::clearerr(source.stream);
        source.read_failed = true;
        // With 100 bytes got before the error, the caller still receives them, and read_failed
        // makes the next call report it.
        source.failed = got == 0;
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
        std::clearerr(source.stream);
        return std::fseek(source.stream, source.start, SEEK_SET) == 0;
    }
    // With keep off, input_read drops the bytes once they are replayed. read_failed stays set, so
    // the error shows again behind them.
    source.replay_at = 0;
    if (source.kept.size == 0)
        source.kept = {};
    return true;
}
