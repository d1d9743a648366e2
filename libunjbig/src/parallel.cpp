// SPDX-License-Identifier: MIT
#include "parallel.h"

#include "bie.h"
#include "sizes.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace unjbig_lib {

namespace {

// The stack each thread is given, from the decoder's memory: a plane's
// decoder keeps its state on the heap and goes a few KiB deep; the
// sanitizers' frames are many times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t thread_stack_bytes = std::size_t {8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t thread_stack_bytes = std::size_t {8} << 20;
#else
constexpr std::size_t thread_stack_bytes = std::size_t {256} << 10;
#endif
#else
constexpr std::size_t thread_stack_bytes = std::size_t {256} << 10;
#endif
constexpr std::size_t stack_alignment = 4096;

// A block of the decoder's memory with its size in front of it, for the
// planes' decoders, which free by address alone.
constexpr std::size_t block_front = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

void* allocate_forwarded(void* context, std::size_t size)
{
    auto& m = *static_cast<memory*>(context);
    if (size > SIZE_MAX - block_front)
        return nullptr;
    auto* block = static_cast<unsigned char*>(allocate(m, size + block_front));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + block_front;
}

void release_forwarded(void* context, void* block)
{
    auto* start = static_cast<unsigned char*>(block) - block_front;
    std::size_t size;
    std::memcpy(&size, start, sizeof size);
    release(*static_cast<memory*>(context), start, size + block_front);
}

// One plane's BIE, as it is split out: the pieces of the held input it
// is made of, in order, after a header of its own. Not copied: the input
// stays held until the planes are decoded, and a copy (grown as the split
// goes) cost more in fresh pages than the decoding gains on two threads.
struct piece {
    const unsigned char* start;
    std::size_t size;
};

struct plane_stream {
    piece* pieces = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::size_t bytes = 0; // in all its pieces
};

bool append(memory& m, plane_stream& stream, const unsigned char* bytes, std::size_t count)
{
    if (count == 0)
        return true;
    stream.bytes += count;
    if (stream.count > 0) {
        piece& last = stream.pieces[stream.count - 1];
        if (last.start + last.size == bytes) {
            last.size += count;
            return true;
        }
    }
    if (stream.count == stream.capacity) {
        const std::size_t capacity = std::max<std::size_t>(16, size_plus(stream.capacity, stream.capacity));
        piece* pieces = allocate_array<piece>(m, capacity);
        if (pieces == nullptr)
            return false;
        if (stream.count > 0)
            std::memcpy(pieces, stream.pieces, stream.count * sizeof(piece));
        release_array(m, stream.pieces, stream.capacity);
        stream.pieces = pieces;
        stream.capacity = capacity;
    }
    stream.pieces[stream.count++] = {bytes, count};
    return true;
}

std::uint32_t length_at(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Passes over a segment at at (an escape and its code) that may stand
// where it is: an ATMOVE (copied to moves when not null) or a COMMENT.
// False for any other, or one not all held.
bool pass_segment(const unsigned char*& at, const unsigned char* end)
{
    const std::size_t left = static_cast<std::size_t>(end - at);
    if (at[1] == marker_atmove && left >= 8) {
        at += 8;
        return true;
    }
    if (at[1] == marker_comment && left >= 6 && left - 6 >= length_at(at + 2)) {
        at += 6 + length_at(at + 2);
        return true;
    }
    return false;
}

// Splits the held input, from after the header, into the planes' BIEs;
// false where it does not split cleanly, or memory ran out (failure says
// which).
bool split(unjbig_decoder& d, plane_stream* streams, bool& out_of_memory)
{
    out_of_memory = false;
    const held_input& in = d.input;
    const unsigned char* at = in.data + in.begin;
    const unsigned char* const end = in.data + in.end;
    const std::size_t table = has_private_dp_table(d.header) ? private_dp_table_size : 0;
    if (static_cast<std::size_t>(end - at) < table)
        return false;
    for (unsigned p = 0; p < d.plane_count; ++p)
        if (!append(d.mem, streams[p], at, table))
            return !(out_of_memory = true);
    at += table;
    entity_place place = d.place;
    do {
        plane_stream& stream = streams[place.plane];
        // The segments before the stripe's data: its ATMOVEs go with it.
        while (at < end && *at == marker_escape) {
            if (end - at < 2)
                return false;
            const unsigned char code = at[1];
            if (code == marker_stuff || code == marker_sdnorm || code == marker_sdrst)
                break;
            const unsigned char* segment = at;
            if (!pass_segment(at, end))
                return false;
            if (code == marker_atmove && !append(d.mem, stream, segment, 8))
                return !(out_of_memory = true);
        }
        // The data, and what may stand after the last row, up to the
        // stripe's end.
        const unsigned char* data = at;
        for (;;) {
            const void* escape = std::memchr(at, marker_escape, static_cast<std::size_t>(end - at));
            if (escape == nullptr)
                return false;
            at = static_cast<const unsigned char*>(escape);
            if (end - at < 2)
                return false;
            const unsigned char code = at[1];
            if (code == marker_stuff) {
                at += 2;
                continue;
            }
            if (code == marker_sdnorm || code == marker_sdrst) {
                at += 2;
                break;
            }
            if (!pass_segment(at, end))
                return false;
        }
        if (!append(d.mem, stream, data, static_cast<std::size_t>(at - data)))
            return !(out_of_memory = true);
    } while (next_place(d, place));
    // Nothing after the image, unless the limits stop it below its highest
    // layer: the rest is then not read.
    return at == end || d.last_layer < d.header.highest_layer;
}

struct plane_job {
    unjbig_decoder* outer = nullptr;
    const unsigned char* header = nullptr; // a plane's header: one plane
    const plane_stream* stream = nullptr;
    unsigned char* image = nullptr; // its rows, or null: only checked
    int result = UNJBIG_DONE;
};

struct job_board {
    plane_job* jobs = nullptr;
    unsigned count = 0;
    std::atomic<unsigned> next {0};
};

// Decodes one plane's BIE, on whichever thread.
void decode_plane(plane_job& job)
{
    unjbig_decoder& outer = *job.outer;
    unjbig_allocator forwarded {allocate_forwarded, release_forwarded, &outer.mem};
    unjbig_decoder* decoder = nullptr;
    if (unjbig_create(&forwarded, &decoder) != UNJBIG_DONE) {
        job.result = UNJBIG_ERR_NO_MEMORY;
        return;
    }
    decoder->row_form = outer.row_form;
    unjbig_set_max_size(decoder, outer.max_width, outer.max_height);
    if (job.image != nullptr)
        unjbig_set_image_buffer(decoder, job.image,
                                size_times(row_bytes(outer.width_out), outer.height_out),
                                row_bytes(outer.width_out));
    // The header, then the pieces one after the other, as one stream.
    int result = UNJBIG_NEED_INPUT;
    for (std::size_t k = 0; k <= job.stream->count; ++k) {
        const piece part = k == 0 ? piece {job.header, header_size} : job.stream->pieces[k - 1];
        std::size_t at = 0;
        do {
            std::size_t taken = 0;
            result = unjbig_decode(decoder, part.start + at, part.size - at, &taken);
            at += taken;
        } while (result == UNJBIG_ROW || result == UNJBIG_HEADER);
        if (result != UNJBIG_NEED_INPUT && result != UNJBIG_DONE)
            break;
    }
    if (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE)
        while ((result = unjbig_finish(decoder)) == UNJBIG_ROW || result == UNJBIG_HEADER) {
        }
    unjbig_image image {};
    if (result == UNJBIG_DONE && (unjbig_get_image(decoder, &image) != UNJBIG_DONE ||
                                  image.width != outer.width_out || image.height != outer.height_out))
        result = UNJBIG_ERR_INVALID;
    job.result = result;
    unjbig_destroy(decoder);
}

void* work(void* argument)
{
    auto& board = *static_cast<job_board*>(argument);
    for (unsigned k; (k = board.next.fetch_add(1)) < board.count;)
        decode_plane(board.jobs[k]);
    return nullptr;
}

// A thread on a stack from the decoder's memory; false when it could not
// be started (the caller's thread then does the work).
struct worker {
    pthread_t thread {};
    unsigned char* stack = nullptr;
    bool running = false;
};

bool start_worker(memory& m, worker& w, job_board& board)
{
    w.stack = static_cast<unsigned char*>(allocate(m, thread_stack_bytes + stack_alignment));
    if (w.stack == nullptr)
        return false;
    auto address = reinterpret_cast<std::uintptr_t>(w.stack);
    auto* aligned = reinterpret_cast<void*>((address + stack_alignment - 1) & ~(stack_alignment - 1));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    w.running = pthread_attr_setstack(&attributes, aligned, thread_stack_bytes) == 0 &&
                pthread_create(&w.thread, &attributes, work, &board) == 0;
    pthread_attr_destroy(&attributes);
    return w.running;
}

void stop_worker(memory& m, worker& w)
{
    if (w.running)
        pthread_join(w.thread, nullptr);
    release(m, w.stack, thread_stack_bytes + stack_alignment);
}

// Each plane's image, kept whole: the stores the rows are handed out from.
std::size_t image_bytes(const unjbig_decoder& d)
{
    return size_times(row_bytes(d.width_out), d.height_out);
}

bool keeps_image(const unjbig_decoder& d, unsigned p)
{
    return d.form != UNJBIG_FORM_PLANE || p == d.plane_out;
}

int make_images(unjbig_decoder& d)
{
    d.plane_count = d.header.planes;
    d.planes = allocate_array<plane_state>(d.mem, d.plane_count);
    if (d.planes == nullptr)
        return UNJBIG_ERR_NO_MEMORY;
    for (unsigned p = 0; p < d.plane_count; ++p) {
        if (!keeps_image(d, p))
            continue;
        plane_state& plane = d.planes[p];
        plane.buffer_bytes = image_bytes(d);
        if (plane.buffer_bytes == SIZE_MAX)
            return UNJBIG_ERR_NO_MEMORY;
        plane.buffer = static_cast<unsigned char*>(allocate(d.mem, plane.buffer_bytes));
        if (plane.buffer == nullptr)
            return UNJBIG_ERR_NO_MEMORY;
        plane.store.rows = plane.buffer;
        plane.store.capacity = d.height_out;
        plane.store.stride = row_bytes(d.width_out);
    }
    return UNJBIG_DONE;
}

}

bool decodes_side_by_side(const unjbig_decoder& d)
{
    return d.threads > 1 && d.header.planes > 1 && !d.continuations &&
           d.height != UNJBIG_UNKNOWN_HEIGHT;
}

std::size_t side_by_side_bytes(const unjbig_decoder& d)
{
    // The images kept, a plane's decoder each (as it would hold the plane
    // alone, at the most), the threads' stacks; the split input is a list
    // of pieces of the input held, a few bytes for each stripe.
    std::size_t kept = d.form == UNJBIG_FORM_PLANE ? 1 : d.header.planes;
    std::size_t bytes = size_times(image_bytes(d), kept);
    bytes = size_plus(bytes, size_times(sizeof(plane_state), d.header.planes));
    const unsigned threads = std::min<unsigned>(d.threads, d.header.planes);
    bytes = size_plus(bytes, size_times(thread_stack_bytes + stack_alignment, threads));
    return bytes;
}

int decode_side_by_side(unjbig_decoder& d)
{
    if (int made = make_images(d); made != UNJBIG_DONE)
        return made;
    plane_stream* streams = allocate_array<plane_stream>(d.mem, d.plane_count);
    plane_job* jobs = allocate_array<plane_job>(d.mem, d.plane_count);
    const unsigned threads = std::min<unsigned>(d.threads, d.plane_count) - 1;
    worker* workers = allocate_array<worker>(d.mem, threads);
    int result = UNJBIG_ERR_NO_MEMORY;
    bool out_of_memory = false;
    if (streams != nullptr && jobs != nullptr && workers != nullptr) {
        if (!split(d, streams, out_of_memory)) {
            result = out_of_memory ? UNJBIG_ERR_NO_MEMORY : UNJBIG_NEED_INPUT;
        } else {
            // The costliest planes first, so that the threads end together.
            // (Sorted in place: a sort that takes a buffer would take it
            // from outside the allocator.)
            unsigned order[256];
            for (unsigned p = 0; p < d.plane_count; ++p) {
                unsigned k = p;
                for (; k > 0 && streams[order[k - 1]].bytes < streams[p].bytes; --k)
                    order[k] = order[k - 1];
                order[k] = p;
            }
            unsigned char header[header_size];
            std::memcpy(header, d.header_bytes, header_size);
            header[2] = 1;
            for (unsigned k = 0; k < d.plane_count; ++k) {
                const unsigned p = order[k];
                jobs[k] = {&d, header, &streams[p], d.planes[p].buffer, UNJBIG_DONE};
            }
            job_board board;
            board.jobs = jobs;
            board.count = d.plane_count;
            for (unsigned t = 0; t < threads; ++t)
                if (!start_worker(d.mem, workers[t], board))
                    break;
            work(&board);
            for (unsigned t = 0; t < threads; ++t)
                stop_worker(d.mem, workers[t]);
            result = UNJBIG_DONE;
            for (unsigned k = 0; k < d.plane_count && result == UNJBIG_DONE; ++k)
                result = jobs[k].result;
            if (result == UNJBIG_DONE)
                for (unsigned p = 0; p < d.plane_count; ++p)
                    d.planes[p].store.count = keeps_image(d, p) ? d.height_out : 0;
        }
    }
    if (streams != nullptr)
        for (unsigned p = 0; p < d.plane_count; ++p)
            release_array(d.mem, streams[p].pieces, streams[p].capacity);
    release_array(d.mem, streams, d.plane_count);
    release_array(d.mem, jobs, d.plane_count);
    release_array(d.mem, workers, threads);
    return result;
}

}
