// The planes path. Its result must be exactly the full decoder's. It takes
// only the BIEs whose every byte it understands (header/entity_walker.h),
// and whatever goes wrong in any plane it gives back with nothing
// written: the full decoder's run then goes over the same bytes.
//
// Each plane goes to our own decoder: the single-layer one, or for a
// progressive image the layer decoder, stopped at the layer -x and -y
// stop the full decoder at.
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
#include "conversion/plane_decoder/layer_decoder.h"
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

// One plane's decoder, holding the plane's image.
struct plane_slot {
    plane_decoder own {};
    layer_decoder layers {};
    charged_buffer rows;   // our decoder's rows
    charged_buffer image;  // the plane, row after row
    int result = JBG_EAGAIN;
};

struct planes_run {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bih header;
    bool progressive = false;         // the layer decoder's
    unsigned last_layer = 0;          // the layer decoded last
    std::uint32_t width = 0;          // its size
    std::uint32_t height = 0;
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
// plane's last piece, or, stopped at a lower layer, where the full
// decoder stops.
int decode_own(const planes_run& run, plane_slot& slot, unsigned char* rows, unsigned plane,
               unsigned char* image)
{
    row_target target {image, run.row_size};
    plane_pieces pieces;
    plane_pieces_start(pieces, run.bytes, run.size, plane);
    int result;
    if (run.progressive) {
        layer_decoder_start(slot.layers, run.header, run.last_layer, rows, keep_row, &target);
        result = layer_decoder_run(slot.layers, pieces.feed);
        if (run.last_layer < run.header.highest_layer)
            return result;
    } else {
        plane_decoder_start(slot.own, run.header, rows, keep_row, &target);
        result = plane_decoder_run(slot.own, pieces.feed);
    }
    if (result == JBG_EOK && !plane_pieces_done(pieces))
        return JBG_EINVAL;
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
            slot.result = decode_own(*run, slot, slot.rows.data, p, slot.image.data);
            continue;
        }
        // A plane decoded only to see that the full decoder would take it.
        if (check == nullptr)
            check = &run->checks[run->next_check.fetch_add(1)];
        if (decode_own(*run, *check, check->rows.data, p, nullptr) != JBG_EOK)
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

// The rows one plane's decoder holds.
std::size_t rows_bytes(const planes_run& run)
{
    bih one_plane = run.header;
    one_plane.planes = 1;
    return run.progressive ? layer_decoder_buffer_bytes(one_plane, run.last_layer)
                           : plane_decoder_buffer_bytes(one_plane);
}

// What one plane's decoder holds: its rows, and the plane's image when it
// is kept.
std::size_t decoder_bytes_for(const planes_run& run, bool keep)
{
    std::size_t image = keep ? size_times(run.row_size, run.height) : 0;
    return size_plus(rows_bytes(run), image);
}

// Takes a slot's buffers for our decoder; false when they do not fit.
bool take_buffers(plane_slot& slot, const planes_run& run, memory_ledger& ledger, bool keep)
{
    slot.rows = charge_buffer(ledger, rows_bytes(run));
    if (keep)
        slot.image = charge_buffer(ledger, size_times(run.row_size, run.height));
    return slot.rows.data != nullptr && (!keep || slot.image.data != nullptr);
}

}

int decode_own_plane(const unsigned char* bytes, std::size_t size, unsigned plane,
                     unsigned last_layer, unsigned char* image, unsigned char* rows)
{
    planes_run run;
    run.bytes = bytes;
    run.size = size;
    run.header = read_bih(bytes);
    run.progressive = run.header.highest_layer > 0;
    run.last_layer = last_layer;
    run.row_size = row_bytes(layer_width(run.header, last_layer));
    plane_slot slot;
    return decode_own(run, slot, rows, plane, image);
}

std::size_t own_plane_rows_bytes(const bih& header, unsigned last_layer)
{
    planes_run run;
    run.header = header;
    run.progressive = header.highest_layer > 0;
    run.last_layer = last_layer;
    return rows_bytes(run);
}

bool planes_path_takes(const bih& header, const run_settings& settings)
{
    int planes = static_cast<int>(header.planes);
    // A plane the image lacks, or too many planes for a PGM, is refused
    // only after decoding: left to the full decoder's messages.
    bool refused_later = settings.selected_plane >= planes ||
                         (settings.selected_plane < 0 && planes > gray_max_planes);
    return planes >= 2 && !refused_later &&
           (plane_decoder_takes(header) || layer_decoder_takes(header));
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
    planes.progressive = !plane_decoder_takes(header);
    planes.last_layer = planes.progressive ? layer_decoder_last_layer(header, run.settings.max_width,
                                                                      run.settings.max_height)
                                           : 0;
    planes.width = layer_width(header, planes.last_layer);
    planes.height = layer_height(header, planes.last_layer);
    planes.row_size = row_bytes(planes.width);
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
                                    encoder_memory_bytes(format, planes.width, planes.height,
                                                         written_planes));
    if (chosen < 0)
        writing = size_plus(writing, gray_writer_bytes(planes.width, planes.height, plane_count, false));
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
    for (int s = 0; s < kept + checks; ++s)
        if (!take_buffers(slots.records[s], planes, run.ledger, s < kept))
            return give_back();
    decode_side_by_side(planes, run.ledger, threads.records, workers);
    if (planes.check_failed)
        return give_back();
    for (int s = 0; s < kept; ++s)
        if (slots.records[s].result != JBG_EOK)
            return give_back();

    // The image is decoded and good; writing it can still fail for memory
    // (an encoder's, the output's hold), which the full decoder's run,
    // holding less beside the writer, might not: such a failure is given
    // back while nothing of it is left that cannot be taken back.
    const unsigned long width = planes.width;
    const unsigned long height = planes.height;
    outcome written;
    if (chosen >= 0) {
        written = write_bilevel(run.output, slots.records[0].image.data, width, height);
    } else {
        const unsigned char* bitmaps[gray_max_planes];
        for (int p = 0; p < plane_count; ++p)
            bitmaps[p] = slots.records[p].image.data;
        written = write_merged_planes(run.output, bitmaps, plane_count, width, height,
                                      run.settings.use_gray_code);
    }
    if (written.result == verdict::refused && written.why == failure_kind::decoder &&
        written.value == JBG_ENOMEM && output_can_take_back(run.output))
        return give_back();
    return written;
}
