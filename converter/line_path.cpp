// The run through the line decoder, for single-layer bi-level images: it
// holds three rows instead of the whole image, and takes fax streams whose
// header announces more rows than could ever be held.
//
// Its result must be exactly the full decoder's. Whatever goes wrong or
// looks unusual (a decoder error, a byte after the end of the image, a
// failed write, a height other than announced) it takes back what it wrote
// and hands the input, from its first byte, to the full decoder's run,
// whose output, messages and exit status are then the result. Only for a
// stream of unknown length, which that run cannot hold at all, is the
// line decoder's own outcome final.
#include "converter.h"
#include "raster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Where the rows go while the image is decoded. Written bytes can be
// taken back only from a regular file that holds nothing else: one the
// tool opened, and so emptied, or an empty standard output at offset 0
// without O_APPEND. Any other output, and every image whose height is
// final only at its end (the PBM header holds it), gets the rows kept and
// written once the image is complete.
struct row_sink {
    int fd = -1;
    bool failed = false; // a write failed: give the image back
};

// The stream the rows are streamed through. A failed write must not end
// the run as the support layer's writes do, so the stream reports success
// to stdio and the line path, seeing the flag, gives the image back.
ssize_t write_to_sink(void* cookie, const char* bytes, std::size_t count)
{
    auto* sink = static_cast<row_sink*>(cookie);
    std::size_t done = 0;
    while (!sink->failed && done < count) {
        ssize_t n = write(sink->fd, bytes + done, count - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            sink->failed = true;
    }
    return static_cast<ssize_t>(count);
}

bool same_file(const struct stat& a, int fd)
{
    struct stat b {};
    return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool output_can_be_taken_back(const run_settings& settings)
{
    int fd = fileno(settings.output);
    struct stat out {};
    if (fd < 0 || fstat(fd, &out) != 0 || !S_ISREG(out.st_mode) || out.st_size != 0)
        return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || lseek(fd, 0, SEEK_CUR) != 0)
        return false;
    // Messages on standard error would land in the image; a named output
    // that is standard output (/dev/stdout) shares it with other writers.
    if (same_file(out, STDERR_FILENO))
        return false;
    return settings.output == stdout || !same_file(out, STDOUT_FILENO);
}

std::uint32_t header_height(const unsigned char* header)
{
    return header_field(header + 8);
}

// Whether the full decoder's run could hold the image announced, by the
// header check itself. It never takes a height of 0xFFFFFFFF
// (unimplemented).
bool full_decoder_can_hold(const unsigned char* header, const run_settings& settings)
{
    return header_height(header) != 0xffffffffUL && header_fits(header, settings);
}

struct line_run {
    const run_settings& settings;
    input_replay& replay;
    unsigned long width = 0;
    unsigned long announced_height = 0;
    std::size_t row_bytes = 0;
    bool variable_length = false;
    bool final_outcome = false; // no full decoder to give the image back to
    bool keep_input = false;    // the input cannot be read again
    long input_start = 0;       // else it is read again from here

    // Three rows, not cleared: the decoder sets every byte it reads, and
    // a huge width costs no time before the first row comes.
    std::unique_ptr<unsigned char[]> line_buffer {};
    std::size_t line_buffer_bytes = 0;
    std::vector<unsigned char> rows {}; // rows kept for the end
    unsigned long rows_done = 0;

    row_sink sink {};
    std::FILE* stream = nullptr; // rows as they come, when taken back is possible

    bool out_of_memory = false;
    bool surprise = false; // rows other than announced
};

// Makes room in a kept buffer for count more bytes, when what it grows to
// fits beside everything else held; a refused growth ends the line path.
bool make_room(line_run& run, std::vector<unsigned char>& kept, std::size_t count)
{
    if (kept.capacity() - kept.size() >= count)
        return true;
    std::size_t wanted = std::max(kept.size() + count, 2 * kept.capacity());
    std::size_t held = run.line_buffer_bytes + run.rows.capacity() +
                       run.replay.kept.capacity();
    if (!memory_fits(held, true, wanted)) {
        run.out_of_memory = true;
        return false;
    }
    try {
        kept.reserve(wanted);
    } catch (const std::bad_alloc&) {
        run.out_of_memory = true;
        return false;
    }
    return true;
}

int take_row(const jbg85_dec_state*, unsigned char* row, std::size_t,
             unsigned long y, void* context)
{
    auto& run = *static_cast<line_run*>(context);
    if (y != run.rows_done || (!run.variable_length && y >= run.announced_height)) {
        run.surprise = true;
        return 1;
    }
    ++run.rows_done;
    if (run.stream != nullptr) {
        raster_put_packed_bitmap_row(run.stream, row, run.width, 0);
        return run.sink.failed ? 1 : 0;
    }
    if (!make_room(run, run.rows, run.row_bytes))
        return 1;
    run.rows.insert(run.rows.end(), row, row + run.row_bytes);
    return 0;
}

[[noreturn]] void refuse(const line_run& run, int result)
{
    raster_fatal("Problem with input file '%s': %s\n", run.settings.input_name,
                 jbg_strerror(result));
}

// Takes back what was written, and gets the input ready to be read again.
bool give_back(line_run& run)
{
    if (run.stream != nullptr) {
        raster_close(run.stream);
        run.stream = nullptr;
        if (ftruncate(run.sink.fd, 0) != 0 || std::fseek(run.settings.output, 0, SEEK_SET) != 0)
            raster_fatal("error writing output: %s", std::strerror(errno));
    }
    run.rows = {};
    run.line_buffer.reset();
    if (!run.keep_input && std::fseek(run.settings.input, run.input_start, SEEK_SET) != 0)
        raster_fatal("Problem while reading input file '%s", run.settings.input_name);
    return false;
}

// Reads the next block, keeping it when the input cannot be read again.
// The room for it comes first: a block read and not kept would be lost to
// the full decoder.
std::size_t read_next(line_run& run, unsigned char* read_block)
{
    if (run.keep_input && !make_room(run, run.replay.kept, read_block_size))
        return 0;
    std::size_t got = std::fread(read_block, 1, read_block_size, run.settings.input);
    raster_progress(run.settings.input, got);
    if (run.keep_input)
        run.replay.kept.insert(run.replay.kept.end(), read_block, read_block + got);
    return got;
}

// The line decoder's verdict on a header, before room for its rows is
// allocated: given none, it checks the header and then reports the room
// missing (JBG_ENOMEM). A huge width in a broken header is then reported
// as broken, as the full decoder does, not as too large.
int header_verdict(const unsigned char* header)
{
    unsigned char copy[header_size];
    line_decoder_header(header, copy);
    unsigned char no_room[1];
    jbg85_dec_state probe;
    jbg85_dec_init(&probe, no_room, 0, nullptr, nullptr);
    std::size_t consumed = 0;
    return jbg85_dec_in(&probe, copy, header_size, &consumed);
}

// Feeds the input to the line decoder, the first block already read.
// Returns JBG_EOK for an image complete with nothing after it, else the
// decoder's result, or JBG_EINVAL when bytes follow the image.
int feed_line_decoder(line_run& run, jbg85_dec_state* state,
                      unsigned char* read_block, std::size_t got)
{
    unsigned char header[header_size];
    std::size_t skip = line_decoder_header(read_block, header);
    std::size_t consumed = 0;
    int result = jbg85_dec_in(state, header, header_size, &consumed);
    if (result != JBG_EAGAIN)
        return result;
    unsigned char* cursor = read_block + header_size;
    std::size_t remaining = got - header_size;
    for (;;) {
        std::size_t skipped = std::min(skip, remaining);
        cursor += skipped;
        remaining -= skipped;
        skip -= skipped;
        while (remaining > 0) {
            if (result == JBG_EOK)
                return JBG_EINVAL; // bytes after the image
            consumed = 0;
            result = jbg85_dec_in(state, cursor, remaining, &consumed);
            if (result != JBG_EOK && result != JBG_EAGAIN)
                return result;
            if (result == JBG_EAGAIN && consumed == 0)
                return JBG_EINVAL;
            cursor += consumed;
            remaining -= consumed;
        }
        remaining = read_next(run, read_block);
        if (remaining == 0)
            break;
        cursor = read_block;
    }
    if (run.out_of_memory || std::ferror(run.settings.input) != 0)
        return JBG_ENOMEM; // either way not the decoder's outcome
    if (result == JBG_EOK)
        return result;
    // The input ended inside the image. Only a final outcome takes the
    // line decoder's verdict then; otherwise the full decoder gives its own.
    return run.final_outcome ? jbg85_dec_end(state) : JBG_EAGAIN;
}

}

bool convert_line_by_line(const run_settings& settings,
                          unsigned char* read_block, input_replay& replay)
{
    line_run run {settings, replay};
    int in_fd = fileno(settings.input);
    struct stat in_stat {};
    run.input_start = std::ftell(settings.input);
    run.keep_input = fstat(in_fd, &in_stat) != 0 || !S_ISREG(in_stat.st_mode) ||
                     run.input_start < 0;
    std::size_t got = read_next(run, read_block);
    if (got < header_size || !line_decoder_takes(read_block))
        return give_back(run);

    run.width = header_field(read_block + 4);
    run.announced_height = header_height(read_block);
    run.row_bytes = (run.width >> 3) + ((run.width & 7) != 0 ? 1 : 0);
    run.variable_length = (read_block[19] & JBG_VLENGTH) != 0;
    run.final_outcome = run.variable_length && !full_decoder_can_hold(read_block, settings);
    // A stream of unknown length that the full decoder can hold is its to
    // judge: the two read NEWLEN differently (the full decoder fails a
    // stream whose NEWLEN follows the last row, the line decoder takes
    // it), and such rows are kept until the end here anyway.
    if (run.variable_length && !run.final_outcome)
        return give_back(run);
    if (!run.final_outcome) {
        // A header the full decoder refuses on its face (say a height of
        // 0xFFFFFFFF without VLENGTH, for which the line decoder would stream
        // rows until the input ends) or cannot hold is its to judge, in its
        // own words and by its own footprint: this path has already taken a
        // little memory of its own (the kept input), which near a limit
        // could tip the judgement.
        if (!decoder_takes_header(nullptr, read_block) || !header_fits(read_block, settings))
            return give_back(run);
    } else {
        // Nothing will be given back: no need to keep the input.
        run.keep_input = false;
        replay.kept = {};
    }

    int verdict = header_verdict(read_block);
    if (verdict != JBG_ENOMEM) {
        if (run.final_outcome)
            refuse(run, verdict == JBG_EAGAIN ? JBG_EINVAL : verdict);
        return give_back(run);
    }

    // Three rows for the decoder; a huge width is refused before anything
    // is allocated.
    std::size_t buffer_bytes = 0;
    if (__builtin_mul_overflow(run.row_bytes, std::size_t {3}, &buffer_bytes) ||
        !memory_fits(replay.kept.capacity(), true, buffer_bytes)) {
        if (run.final_outcome)
            refuse(run, JBG_ENOMEM);
        return give_back(run);
    }
    run.line_buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);
    run.line_buffer.reset(new (std::nothrow) unsigned char[run.line_buffer_bytes]);
    if (!run.line_buffer) {
        if (run.final_outcome)
            refuse(run, JBG_ENOMEM);
        return give_back(run);
    }

    // Rows kept for an announced height take their room at once: grown by
    // doubling they would need up to three times the image.
    std::size_t image_bytes = 0;
    bool streaming = !run.variable_length && output_can_be_taken_back(settings);
    if (!run.variable_length && !streaming &&
        (__builtin_mul_overflow(run.row_bytes, run.announced_height, &image_bytes) ||
         !make_room(run, run.rows, image_bytes)))
        return give_back(run);
    if (streaming) {
        run.sink.fd = fileno(settings.output);
        run.stream = fopencookie(&run.sink, "w",
                                 {nullptr, write_to_sink, nullptr, nullptr});
        if (run.stream != nullptr)
            raster_begin_bitmap(run.stream, run.width, run.announced_height, 0);
    }

    jbg85_dec_state state;
    jbg85_dec_init(&state, run.line_buffer.get(), run.line_buffer_bytes,
                   take_row, &run);
    int result = feed_line_decoder(run, &state, read_block, got);
    if (run.stream != nullptr && std::fflush(run.stream) != 0)
        run.sink.failed = true;
    unsigned long height = jbg85_dec_getheight(&state);
    bool complete = result == JBG_EOK && !run.surprise && !run.sink.failed &&
                    run.rows_done == height &&
                    (run.variable_length || height == run.announced_height);

    if (!complete && !run.final_outcome)
        return give_back(run);
    if (!complete) {
        if (std::ferror(settings.input) != 0)
            raster_fatal("Problem while reading input file '%s", settings.input_name);
        if (run.out_of_memory)
            refuse(run, JBG_ENOMEM);
        // A decoder that stopped short without an error of its own.
        refuse(run, result != JBG_EOK ? result : JBG_EINVAL);
    }

    raster_note("WRITING PBM FILE");
    if (run.stream != nullptr) {
        raster_close(run.stream);
    } else {
        raster_begin_bitmap(settings.output, run.width, height, 0);
        for (unsigned long y = 0; y < height; ++y)
            raster_put_packed_bitmap_row(settings.output, run.rows.data() + y * run.row_bytes,
                                         run.width, 0);
    }
    raster_close(settings.output);
    return true;
}
