// The planes path. Its result must be exactly the full decoder's. It takes
// only the BIEs whose every byte it understands (header/entity_walker.h),
// and whatever goes wrong in any plane it gives back with nothing
// written: the full decoder's run then goes over the same bytes.
//
// With -p only the plane asked for is kept. The others are still decoded,
// each by a decoder that is freed as soon as its plane is done: the full
// decoder fails the whole image on a fault in any plane (a byte of a
// stripe changed makes it count the stripe's bytes wrong), so no plane
// can go unread. Memory then holds the plane asked for and one decoder
// for each worker.
#include "library/decoder_model.h"
#include "header/entity_walker.h"
#include "decode/paths.h"
#include "decode/planes_path.h"
#include "writers/writers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace {

// The decoder keeps its state in its record and calls no deeper than a
// few frames: its threads need far less than the default 8 MiB. The
// sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack_bytes = 1u << 20;
#else
constexpr std::size_t worker_stack_bytes = 64u << 10;
#endif

constexpr int max_planes = 256;

struct plane_decoder_state {
    jbg_dec_state state {};
    bool started = false;
    int result = JBG_EAGAIN;
};

struct planes_run {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bih header;
    int chosen = -1;                       // the plane asked for, or -1 for all
    plane_decoder_state* planes = nullptr; // one for each plane kept
    int order[max_planes] = {};            // the planes to decode, costliest first
    int count = 0;
    std::atomic<int> next {0};
    std::atomic<bool> check_failed {false}; // a plane decoded only to check failed
};

std::size_t plus(std::size_t a, std::size_t b)
{
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

std::size_t times(std::size_t a, std::size_t b)
{
    std::size_t product;
    return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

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

// Starts a decoder for one plane: the header as that of a one-plane
// image, and the private DP table. It allocates its planes here.
int start_plane(jbg_dec_state& state, const planes_run& run)
{
    unsigned char one_plane_header[bih_size];
    std::copy(run.bytes, run.bytes + bih_size, one_plane_header);
    one_plane_header[2] = 1;
    jbg_dec_init(&state);
    int result = hand_piece(state, one_plane_header, {0, bih_size});
    if (result == JBG_EAGAIN && has_private_dp_table(run.header))
        result = hand_piece(state, run.bytes, {bih_size, private_dp_table_size});
    return result;
}

// A plane's stripes, each after the ATMOVE segments that came before it.
// Only the last may complete the image.
int decode_plane(const planes_run& run, jbg_dec_state& state, int plane)
{
    entity_walk walk;
    walk_start(walk, run.bytes, run.size);
    walked_entity entity;
    int result = JBG_EAGAIN;
    while (walk_next(walk, entity)) {
        if (plane_of_entity(run.header, entity.index) != static_cast<unsigned>(plane))
            continue;
        std::size_t at = entity.gap;
        byte_range move;
        while (next_at_move(run.bytes, entity, at, move)) {
            if (result != JBG_EAGAIN)
                return JBG_EINVAL;
            result = hand_piece(state, run.bytes, move);
        }
        if (result != JBG_EAGAIN)
            return result == JBG_EOK ? JBG_EINVAL : result;
        result = hand_piece(state, run.bytes, entity.data);
    }
    return result;
}

void* decode_planes(void* argument)
{
    auto* run = static_cast<planes_run*>(argument);
    for (int next; (next = run->next.fetch_add(1)) < run->count;) {
        int plane = run->order[next];
        plane_decoder_state& kept = run->planes[run->chosen < 0 ? plane : 0];
        if (run->chosen < 0 || plane == run->chosen) {
            kept.result = decode_plane(*run, kept.state, plane);
            continue;
        }
        // A plane decoded only to see that the full decoder would take it.
        jbg_dec_state check;
        int result = start_plane(check, *run);
        if (result == JBG_EAGAIN)
            result = decode_plane(*run, check, plane);
        jbg_dec_free(&check);
        if (result != JBG_EOK)
            run->check_failed = true;
    }
    return nullptr;
}

// The processors this process may run on.
int usable_processors()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int count = online > 0 ? static_cast<int>(std::min(online, 1024L)) : 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        count = std::min(count, CPU_COUNT(&set));
    return std::max(count, 1);
}

// Decodes the planes in run.order on up to workers threads, this one
// among them. A thread that cannot be started leaves its share to the
// others.
void decode_side_by_side(planes_run& run, int workers)
{
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0 &&
                           pthread_attr_setstacksize(&attributes, worker_stack_bytes) == 0;
    pthread_t threads[max_planes];
    int started = 0;
    for (int t = 1; have_attributes && t < workers; ++t) {
        if (pthread_create(&threads[started], &attributes, decode_planes, &run) != 0)
            break;
        ++started;
    }
    if (have_attributes)
        pthread_attr_destroy(&attributes);
    decode_planes(&run);
    for (int t = 0; t < started; ++t)
        pthread_join(threads[t], nullptr);
}

// The decoders, and what the ledger holds for them, released together.
struct plane_decoders {
    memory_ledger& ledger;
    plane_decoder_state planes[max_planes];
    std::size_t charged = 0;

    explicit plane_decoders(memory_ledger& l) : ledger(l) {}
    ~plane_decoders()
    {
        for (plane_decoder_state& plane : planes)
            if (plane.started)
                jbg_dec_free(&plane.state);
        ledger_release(ledger, charged);
    }
    plane_decoders(const plane_decoders&) = delete;
    plane_decoders& operator=(const plane_decoders&) = delete;
};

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
    const std::size_t reference = full_decoder_need(header, run.settings);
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

    planes_run planes;
    planes.bytes = input_kept(run.input);
    planes.size = input_kept_size(run.input);
    planes.header = header;
    const int plane_count = static_cast<int>(header.planes);
    std::uint64_t coded[max_planes] = {};
    if (!walk_whole(planes.bytes, planes.size, coded))
        return give_back();
    const int chosen = run.settings.selected_plane;
    planes.chosen = chosen;
    for (int p = 0; p < plane_count; ++p)
        planes.order[planes.count++] = p;
    // The planes cost far from alike: in a photograph the low planes are
    // noise and code to ten times the bytes of the high ones. Taken the
    // costliest first, the workers end close together.
    std::stable_sort(planes.order, planes.order + planes.count,
                     [&coded](int a, int b) { return coded[a] > coded[b]; });
    const int workers = std::min(planes.count, usable_processors());

    // The decoders: one for each plane of a gray image; the plane asked
    // for and one for each worker's checks otherwise. Each holds a private
    // DP table of its own.
    bih one_plane = header;
    one_plane.planes = 1;
    std::size_t per_plane = plus(decoder_bytes(one_plane),
                                 has_private_dp_table(header) ? dp_table_bytes() : 0);
    std::size_t decoders_alive = chosen < 0 ? static_cast<std::size_t>(plane_count)
                                            : 1 + static_cast<std::size_t>(workers);
    std::size_t writer = chosen < 0 ? gray_writer_bytes(header.width, header.height,
                                                        plane_count, false)
                                    : 0;
    std::size_t need = plus(plus(times(per_plane, decoders_alive),
                                 times(worker_stack_bytes, static_cast<std::size_t>(workers - 1))),
                            writer);
    plane_decoders decoders(run.ledger);
    if (need == SIZE_MAX || !ledger_fits(run.ledger, need) ||
        !ledger_charge(run.ledger, need - writer))
        return give_back();
    decoders.charged = need - writer;
    planes.planes = decoders.planes;

    // The decoders that are kept allocate their planes here, on this
    // thread; those the workers start for their checks take from the same
    // heap, not from heaps of their own.
    if (chosen >= 0 && workers > 1)
        mallopt(M_ARENA_MAX, 1);
    for (int p = 0; p < (chosen < 0 ? plane_count : 1); ++p) {
        plane_decoder_state& plane = decoders.planes[p];
        plane.started = true;
        plane.result = start_plane(plane.state, planes);
        if (plane.result != JBG_EAGAIN)
            return give_back();
    }
    decode_side_by_side(planes, workers);
    if (planes.check_failed)
        return give_back();
    for (int p = 0; p < (chosen < 0 ? plane_count : 1); ++p)
        if (decoders.planes[p].result != JBG_EOK)
            return give_back();

    const jbg_dec_state& first = decoders.planes[0].state;
    unsigned long width = jbg_dec_getwidth(&first);
    unsigned long height = jbg_dec_getheight(&first);
    if (chosen >= 0)
        return write_bilevel(run.output, run.format, jbg_dec_getimage(&first, 0), width, height);
    const unsigned char* bitmaps[gray_max_planes];
    for (int p = 0; p < plane_count; ++p)
        bitmaps[p] = jbg_dec_getimage(&decoders.planes[p].state, 0);
    return write_merged_planes(run.output, run.format, bitmaps, plane_count, width, height,
                               run.settings.use_gray_code);
}
