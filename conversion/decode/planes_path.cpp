// The planes path. Its result must be exactly the full decoder's. It takes
// only the BIEs whose every byte it understands (header/entity_walker.h),
// and whatever goes wrong in any plane it gives back with nothing
// written: the full decoder's run then goes over the same bytes.
//
// The planes of a single-layer image go to our own decoder, those of a
// progressive one to the library's, one decoder per plane.
//
// With -p only the plane asked for is kept. The others are still decoded,
// each by a decoder that is done with as soon as its plane is: the full
// decoder fails the whole image on a fault in any plane (a byte of a
// stripe changed makes it count the stripe's bytes wrong), so no plane
// can go unread. Memory then holds the plane asked for and one decoder
// for each worker.
#include "conversion/decode/paths.h"
#include "conversion/decode/planes_path.h"
#include "conversion/header/entity_walker.h"
#include "conversion/library/decoder_model.h"
#include "conversion/memory/sizes.h"
#include "conversion/plane_decoder/plane_decoder.h"
#include "conversion/plane_decoder/plane_pieces.h"
#include "conversion/workers/workers.h"
#include "conversion/writers/writers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr int max_planes = 256;

// One plane's decoder: ours, holding the plane's image, or the library's.
struct plane_slot {
    plane_decoder own {};
    charged_buffer rows;   // our decoder's rows
    charged_buffer image;  // the plane, row after row
    jbg_dec_state library {};
    bool library_started = false;
    int result = JBG_EAGAIN;

    ~plane_slot()
    {
        if (library_started)
            jbg_dec_free(&library);
    }
};

struct planes_run {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bih header;
    bool ours = false;                // our decoder, or the library's
    std::size_t row_size = 0;
    int chosen = -1;                  // the plane asked for, or -1 for all
    plane_slot* slots = nullptr;      // the planes kept: all, or the one asked for
    plane_slot* checks = nullptr;     // one for each worker, for the planes checked
    int order[max_planes] = {};       // the planes to decode, costliest first
    std::uint64_t coded[max_planes] = {}; // each plane's coded bytes
    int count = 0;
    std::atomic<int> next {0};
    std::atomic<int> next_check {0};
    std::atomic<bool> check_failed {false}; // a plane decoded only to check failed
};



// ---------------------------------------------------------------------------
// Our decoder, fed each plane's pieces (plane_decoder/plane_pieces.h).

struct row_target {
    unsigned char* image = nullptr; // null: rows of a plane only checked
    std::size_t row_size = 0;
};

bool keep_row(void* owner, const unsigned char* row, std::uint32_t y)
{
    auto& target = *static_cast<row_target*>(owner);
    if (target.image != nullptr)
        std::memcpy(target.image + std::size_t {y} * target.row_size, row, target.row_size);
    return true;
}

// Decodes plane with our decoder, its rows into image unless that is
// null: JBG_EOK only when the image is complete exactly at the end of the
// plane's last piece.
int decode_own(const planes_run& run, plane_decoder& decoder, unsigned char* rows,
               unsigned plane, unsigned char* image)
{
    row_target target {image, run.row_size};
    plane_decoder_start(decoder, run.header, rows, keep_row, &target);
    plane_pieces pieces;
    plane_pieces_start(pieces, run.bytes, run.size, plane);
    int result = plane_decoder_run(decoder, pieces.feed);
    if (result == JBG_EOK && !plane_pieces_done(pieces))
        return JBG_EINVAL;
    return result;
}

// ---------------------------------------------------------------------------
// The library's decoder, for the planes of a progressive image.

// Hands a piece of the BIE to a decoder. JBG_EAGAIN: it wants more;
// JBG_EOK: the image is complete, exactly at the piece's end. Anything
// else is a failure, a decoder that takes nothing included.
int hand_piece(jbg_dec_state& state, const unsigned char* bytes, byte_range piece)
{
    // The decoder only reads its input, though its interface is not const.
    auto* cursor = const_cast<unsigned char*>(bytes + piece.offset);
    std::size_t left = piece.length;
    int result = JBG_EAGAIN;
    while (left > 0) {
        std::size_t consumed = 0;
        result = jbg_dec_in(&state, cursor, left, &consumed);
        if (result != JBG_EAGAIN && result != JBG_EOK)
            return result;
        if (consumed == 0 || (result == JBG_EOK && consumed < left))
            return JBG_EINVAL;
        cursor += consumed;
        left -= consumed;
    }
    return result;
}

// Starts a library decoder for one plane: the header as that of a
// one-plane image, and the private DP table. It allocates its planes here.
int start_library(plane_slot& slot, const planes_run& run)
{
    unsigned char one_plane_header[bih_size];
    std::copy(run.bytes, run.bytes + bih_size, one_plane_header);
    one_plane_header[2] = 1;
    jbg_dec_init(&slot.library);
    slot.library_started = true;
    int result = hand_piece(slot.library, one_plane_header, {0, bih_size});
    if (result == JBG_EAGAIN && has_private_dp_table(run.header))
        result = hand_piece(slot.library, run.bytes, {bih_size, private_dp_table_size});
    return result;
}

// A plane's pieces, each stripe after the ATMOVE segments that came
// before it. Only the last may complete the image.
int decode_library(const planes_run& run, plane_slot& slot, unsigned plane)
{
    plane_walk walk;
    plane_walk_start(walk, run.bytes, run.size, plane);
    int result = JBG_EAGAIN;
    for (byte_range piece; next_plane_piece(walk, piece);) {
        if (result != JBG_EAGAIN)
            return result == JBG_EOK ? JBG_EINVAL : result;
        result = hand_piece(slot.library, run.bytes, piece);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Side by side.

void* decode_planes(void* argument)
{
    auto* run = static_cast<planes_run*>(argument);
    plane_slot* check = nullptr;
    for (int next; (next = run->next.fetch_add(1)) < run->count;) {
        const int plane = run->order[next];
        const auto p = static_cast<unsigned>(plane);
        if (run->chosen < 0 || plane == run->chosen) {
            plane_slot& slot = run->slots[run->chosen < 0 ? plane : 0];
            slot.result = run->ours ? decode_own(*run, slot.own, slot.rows.data, p, slot.image.data)
                                    : decode_library(*run, slot, p);
            continue;
        }
        // A plane decoded only to see that the full decoder would take it.
        if (check == nullptr)
            check = &run->checks[run->next_check.fetch_add(1)];
        int result;
        if (run->ours) {
            result = decode_own(*run, check->own, check->rows.data, p, nullptr);
        } else {
            result = start_library(*check, *run);
            if (result == JBG_EAGAIN)
                result = decode_library(*run, *check, p);
            jbg_dec_free(&check->library);
            check->library_started = false;
        }
        if (result != JBG_EOK)
            run->check_failed = true;
    }
    return nullptr;
}

// Decodes the planes in run.order on this thread and up to workers - 1
// more (threads: room for their records). A thread that cannot be started
// leaves its share to the others. (Their stacks were judged to fit with
// everything else before: one that does not is not a matter of the room.)
void decode_side_by_side(planes_run& run, memory_ledger& ledger, worker_thread* threads,
                         int workers)
{
    int started = 0;
    for (int t = 1; t < workers; ++t) {
        if (worker_start(threads[started], ledger, decoder_stack_bytes, decode_planes, &run) !=
            worker_start_result::started)
            break;
        ++started;
    }
    decode_planes(&run);
    for (int t = 0; t < started; ++t)
        worker_join(threads[t]);
}

// Records of type T in a charged buffer, built and destroyed with it.
template <typename T>
struct charged_records {
    charged_buffer memory;
    T* records = nullptr;
    int count = 0;

    bool make(memory_ledger& ledger, int n)
    {
        records = charged_array<T>(memory, ledger, static_cast<std::size_t>(n));
        if (records == nullptr)
            return false;
        for (; count < n; ++count)
            new (&records[count]) T();
        return true;
    }
    ~charged_records()
    {
        for (int i = 0; i < count; ++i)
            records[i].~T();
    }
};

// What one plane's decoder holds: ours its rows, and the plane's image
// when it is kept; the library's its planes and state, and the working
// form of a private DP table.
std::size_t decoder_bytes_for(const planes_run& run, bool keep)
{
    bih one_plane = run.header;
    one_plane.planes = 1;
    if (!run.ours)
        return size_plus(decoder_bytes(one_plane),
                    has_private_dp_table(run.header) ? dp_table_bytes() : 0);
    std::size_t image = keep ? size_times(run.row_size, run.header.height) : 0;
    return size_plus(plane_decoder_buffer_bytes(one_plane), image);
}

// Takes a slot's buffers for our decoder; false when they do not fit.
bool take_buffers(plane_slot& slot, const planes_run& run, memory_ledger& ledger, bool keep)
{
    slot.rows = charge_buffer(ledger, plane_decoder_buffer_bytes(run.header));
    if (keep)
        slot.image = charge_buffer(ledger, size_times(run.row_size, run.header.height));
    return slot.rows.data != nullptr && (!keep || slot.image.data != nullptr);
}

}

int decode_single_layer_plane(const unsigned char* bytes, std::size_t size, unsigned plane,
                              unsigned char* image, unsigned char* rows)
{
    planes_run run;
    run.bytes = bytes;
    run.size = size;
    run.header = read_bih(bytes);
    run.row_size = row_bytes(run.header.width);
    plane_decoder decoder;
    return decode_own(run, decoder, rows, plane, image);
}

bool planes_path_takes(const bih& header, const run_settings& settings)
{
    int planes = static_cast<int>(header.planes);
    // A limit below the image's size may make the decoder stop at a lower
    // layer; 0 is no limit.
    bool limited = (settings.max_width != 0 && settings.max_width < header.width) ||
                   (settings.max_height != 0 && settings.max_height < header.height);
    // A plane the image lacks, or too many planes for a PGM, is refused
    // only after decoding: left to the full decoder's messages.
    bool refused_later = settings.selected_plane >= planes ||
                         (settings.selected_plane < 0 && planes > gray_max_planes);
    return planes >= 2 && !limited && !refused_later && decoder_might_take(header);
}

outcome run_planes_path(run_context& run, const bih& header)
{
    const image_format format = run.output.form.format;
    const std::size_t reference = full_decoder_need(header, run.settings, format);
    if (reference == SIZE_MAX || !ledger_fits(run.ledger, reference) ||
        !within_pixel_limit(pixel_limit(run.settings, (header.options & JBG_VLENGTH) != 0),
                            header.width, header.height))
        return give_back();
    // The whole input, kept: read again from a file, replayed from memory
    // for a pipe when the image goes back.
    if (!input_keep(run.input, run.ledger, reference))
        return give_back();
    while (input_read(run.input, run.ledger, run.block) > 0) {
    }
    if (run.input.failed || run.input.out_of_room)
        return give_back();

    // The run's record is a few KiB: charged, and kept off the stack.
    charged_records<planes_run> record;
    if (!record.make(run.ledger, 1))
        return give_back();
    planes_run& planes = record.records[0];
    planes.bytes = input_kept(run.input);
    planes.size = input_kept_size(run.input);
    planes.header = header;
    planes.ours = plane_decoder_takes(header);
    planes.row_size = row_bytes(header.width);
    const int plane_count = static_cast<int>(header.planes);
    if (!walk_whole(planes.bytes, planes.size, planes.coded))
        return give_back();
    const int chosen = run.settings.selected_plane;
    planes.chosen = chosen;
    for (int p = 0; p < plane_count; ++p)
        planes.order[planes.count++] = p;
    // The planes cost far from alike: in a photograph the low planes are
    // noise and code to ten times the bytes of the high ones. Taken the
    // costliest first, the workers end close together.
    std::stable_sort(planes.order, planes.order + planes.count,
                     [&planes](int a, int b) { return planes.coded[a] > planes.coded[b]; });
    const int workers = std::min(planes.count, usable_processors());

    // The decoders: one for each plane of a gray image; the plane asked
    // for and one for each worker's checks otherwise. Beside them, what
    // writing the image then takes: the gray writer's row, the encoder's
    // memory and the output's buffer. Whatever does not fit is given back:
    // the full decoder's run judges it.
    const int kept = chosen < 0 ? plane_count : 1;
    const int checks = chosen < 0 ? 0 : workers;
    const int written_planes = chosen < 0 ? plane_count : 1;
    std::size_t writing = size_plus(output_buffer_bytes,
                                    encoder_memory_bytes(format, header.width, header.height,
                                                         written_planes));
    if (chosen < 0)
        writing = size_plus(writing, gray_writer_bytes(header.width, header.height, plane_count, false));
    const std::size_t records =
        size_plus(size_times(sizeof(plane_slot), static_cast<std::size_t>(kept + checks)),
                  size_times(sizeof(worker_thread), static_cast<std::size_t>(workers)));
    const std::size_t decoders =
        size_plus(size_times(decoder_bytes_for(planes, true), static_cast<std::size_t>(kept)),
                  size_times(decoder_bytes_for(planes, false), static_cast<std::size_t>(checks)));
    const std::size_t stacks = size_times(worker_stack_charge(decoder_stack_bytes),
                                          static_cast<std::size_t>(workers - 1));
    const std::size_t need = size_plus(size_plus(decoders, records), size_plus(stacks, writing));
    if (need == SIZE_MAX || !ledger_fits(run.ledger, need))
        return give_back();
    charged_records<plane_slot> slots;
    charged_records<worker_thread> threads;
    if (!slots.make(run.ledger, kept + checks) || !threads.make(run.ledger, workers))
        return give_back();
    planes.slots = slots.records;
    planes.checks = slots.records + kept;
    // The library's decoders allocate as they start: charged as the model
    // says, for as long as this run holds them.
    const std::size_t library_decoders = planes.ours ? 0 : decoders;
    if (!ledger_charge(run.ledger, library_decoders))
        return give_back();
    struct release_at_end {
        memory_ledger& ledger;
        std::size_t bytes;
        ~release_at_end() { ledger_release(ledger, bytes); }
    } release {run.ledger, library_decoders};

    if (planes.ours) {
        for (int s = 0; s < kept + checks; ++s)
            if (!take_buffers(slots.records[s], planes, run.ledger, s < kept))
                return give_back();
    } else {
        for (int s = 0; s < kept; ++s)
            if (start_library(slots.records[s], planes) != JBG_EAGAIN)
                return give_back();
    }
    decode_side_by_side(planes, run.ledger, threads.records, workers);
    if (planes.check_failed)
        return give_back();
    for (int s = 0; s < kept; ++s)
        if (slots.records[s].result != JBG_EOK)
            return give_back();

    unsigned long width = header.width;
    unsigned long height = header.height;
    if (!planes.ours) {
        width = jbg_dec_getwidth(&slots.records[0].library);
        height = jbg_dec_getheight(&slots.records[0].library);
    }
    auto image_of = [&](int s) {
        return planes.ours ? slots.records[s].image.data
                           : jbg_dec_getimage(&slots.records[s].library, 0);
    };
    // The image is decoded and good; writing it can still fail for memory
    // (an encoder's, the output's hold), which the full decoder's run,
    // holding less beside the writer, might not: such a failure is given
    // back while nothing of it is left that cannot be taken back.
    outcome written;
    if (chosen >= 0) {
        written = write_bilevel(run.output, image_of(0), width, height);
    } else {
        const unsigned char* bitmaps[gray_max_planes];
        for (int p = 0; p < plane_count; ++p)
            bitmaps[p] = image_of(p);
        written = write_merged_planes(run.output, bitmaps, plane_count, width, height,
                                      run.settings.use_gray_code);
    }
    if (written.result == verdict::refused && written.why == failure_kind::decoder &&
        written.value == JBG_ENOMEM && output_can_take_back(run.output))
        return give_back();
    return written;
}
