// The run for images of several bit planes: each plane is coded as an
// image of its own, so each gets a decoder state of its own, fed only its
// own stripes, and the planes are decoded side by side on worker threads.
//
// Its result must be exactly the full decoder's. It takes only the BIEs
// whose every byte it understands (bie_walker.cpp), and whatever goes
// wrong in any plane it gives back with nothing written: the full
// decoder's run then goes over the same bytes, and its output, messages
// and exit status are the result.
#include "converter.h"
#include "raster.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

namespace {

// The decoder keeps its state in its record and calls no deeper than a
// few frames: its threads need far less than the default 8 MiB. The
// sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack_bytes = 1u << 20;
#else
constexpr std::size_t worker_stack_bytes = 64u << 10;
#endif

struct plane_decoder {
    jbg_dec_state state {};
    std::vector<std::size_t> entities; // indices into the layout, in order
    std::size_t coded_bytes = 0;
    int result = JBG_EAGAIN;
};

struct plane_run {
    const unsigned char* bytes = nullptr;
    const bie_layout* layout = nullptr;
    std::unique_ptr<plane_decoder[]> planes;
    int plane_count = 0;
    std::vector<int> decoding_order; // the planes, in the order workers take them
    std::atomic<int> next_plane {0};
};

// Hands a piece of the BIE to a decoder. JBG_EAGAIN: it wants more;
// JBG_EOK: the image is complete, exactly at the piece's end. Anything
// else is a failure, a decoder that takes nothing included.
int hand_piece(jbg_dec_state* state, const unsigned char* bytes, byte_range piece)
{
    // The decoder only reads its input, though its interface is not const.
    auto* cursor = const_cast<unsigned char*>(bytes + piece.offset);
    std::size_t left = piece.length;
    int result = JBG_EAGAIN;
    while (left > 0) {
        std::size_t consumed = 0;
        result = jbg_dec_in(state, cursor, left, &consumed);
        if (result != JBG_EAGAIN && result != JBG_EOK)
            return result;
        if (consumed == 0 || (result == JBG_EOK && consumed < left))
            return JBG_EINVAL;
        cursor += consumed;
        left -= consumed;
    }
    return result;
}

// A plane's stripes, each after the ATMOVE segments that came before it.
// Only the last may complete the image.
int decode_plane(const plane_run& run, plane_decoder& plane)
{
    const bie_layout& layout = *run.layout;
    int result = JBG_EAGAIN;
    for (std::size_t index : plane.entities) {
        const stripe_entity& entity = layout.entities[index];
        for (std::size_t m = 0; m < entity.at_move_count; ++m) {
            if (result != JBG_EAGAIN)
                return JBG_EINVAL;
            result = hand_piece(&plane.state, run.bytes,
                                layout.at_moves[entity.first_at_move + m]);
        }
        if (result != JBG_EAGAIN)
            return result == JBG_EOK ? JBG_EINVAL : result;
        result = hand_piece(&plane.state, run.bytes, entity.data);
    }
    return result;
}

void* decode_planes(void* argument)
{
    auto* run = static_cast<plane_run*>(argument);
    for (int next; (next = run->next_plane.fetch_add(1)) < run->plane_count;) {
        plane_decoder& plane = run->planes[run->decoding_order[next]];
        plane.result = decode_plane(*run, plane);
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

// Decodes every plane, on up to workers threads, this one among them.
// A thread that cannot be started leaves its share to the others.
void decode_side_by_side(plane_run& run, int workers)
{
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0 &&
                           pthread_attr_setstacksize(&attributes, worker_stack_bytes) == 0;
    std::vector<pthread_t> threads;
    for (int t = 1; have_attributes && t < workers; ++t) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, decode_planes, &run) != 0)
            break;
        threads.push_back(thread);
    }
    if (have_attributes)
        pthread_attr_destroy(&attributes);
    decode_planes(&run);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
}

// Whether the split can give what the full decoder gives, judged from the
// header and the command line alone.
bool planes_can_go_apart(const unsigned char* header, const run_settings& settings)
{
    int planes = header[2];
    unsigned long width = header_field(header + 4);
    unsigned long height = header_field(header + 8);
    // A limit below the image's size may make the decoder stop at a lower
    // layer; 0 is no limit.
    bool limited = (settings.max_width != 0 && settings.max_width < width) ||
                   (settings.max_height != 0 && settings.max_height < height);
    // A plane the image lacks, or too many planes for a PGM, is refused
    // only after decoding: left to the full decoder's messages.
    bool refused_later = settings.selected_plane >= planes ||
                         (settings.selected_plane < 0 && planes > 16);
    return planes >= 2 && !limited && !refused_later &&
           decoder_takes_header(nullptr, header);
}

// Whether the split fits beside input_bytes of input held in memory. The
// decoders hold what the full decoder would, and the writer is judged as
// that run's: the split never takes on an image that run would refuse.
// The input and the thread stacks come on top.
bool split_fits(const unsigned char* header, const run_settings& settings,
                std::size_t input_bytes, int workers)
{
    std::size_t stacks = static_cast<std::size_t>(workers - 1) * worker_stack_bytes;
    return input_bytes <= SIZE_MAX - stacks &&
           header_fits(header, settings, input_bytes + stacks);
}

void write_merged(const plane_run& run, int use_gray_code, unsigned long width,
                  unsigned long height, std::FILE* out)
{
    int planes = run.plane_count;
    unsigned long maxval = raster_maxval_for_bits(planes);
    raster_note("WRITING PGM FILE");
    raster_begin_image(out, width, height, maxval, raster_gray_type, 0);
    auto* row = static_cast<gray_pixel*>(raster_alloc_row(width, sizeof(gray_pixel)));
    const std::size_t stride = (width >> 3) + ((width & 7) != 0 ? 1 : 0);
    std::vector<const unsigned char*> plane_rows(static_cast<std::size_t>(planes));
    for (int p = 0; p < planes; ++p)
        plane_rows[p] = jbg_dec_getimage(&run.planes[p].state, 0);
    for (unsigned long y = 0; y < height; ++y) {
        merge_plane_row(plane_rows.data(), planes, width, use_gray_code, row);
        raster_put_image_row(out, row, width, maxval, raster_gray_type, 0);
        for (auto& plane_row : plane_rows)
            plane_row += stride;
    }
    raster_free_row(row);
}

// Makes room in the kept input for count more bytes, when it fits beside
// what is held; false leaves the rest of the input to the full decoder.
bool make_room(std::vector<unsigned char>& kept, std::size_t count)
{
    if (kept.capacity() - kept.size() >= count)
        return true;
    std::size_t wanted = std::max(kept.size() + count, 2 * kept.capacity());
    if (!memory_fits(kept.capacity(), true, wanted))
        return false;
    try {
        kept.reserve(wanted);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Reads the next block into the kept input; 0 at its end or when no room
// is left for it.
std::size_t read_kept(const run_settings& settings, unsigned char* read_block,
                      std::vector<unsigned char>& kept)
{
    if (!make_room(kept, read_block_size))
        return 0;
    std::size_t got = std::fread(read_block, 1, read_block_size, settings.input);
    if (got > 0)
        raster_progress(settings.input, got);
    kept.insert(kept.end(), read_block, read_block + got);
    return got;
}

void release(plane_run& run)
{
    for (int p = 0; p < run.plane_count; ++p)
        jbg_dec_free(&run.planes[p].state);
}

}

bool convert_planes_apart(const run_settings& settings, const unsigned char* bytes,
                          std::size_t size)
{
    if (size < header_size || !planes_can_go_apart(bytes, settings))
        return false;
    bie_layout layout = walk_bie(bytes, size);
    if (!layout.usable)
        return false;
    int planes = bytes[2];
    int workers = std::min(planes, usable_processors());
    if (!split_fits(bytes, settings, size, workers))
        return false;

    plane_run run;
    run.bytes = bytes;
    run.layout = &layout;
    run.plane_count = planes;
    run.planes = std::make_unique<plane_decoder[]>(static_cast<std::size_t>(planes));
    for (std::size_t i = 0; i < layout.entities.size(); ++i) {
        plane_decoder& plane = run.planes[plane_of_entity(bytes, i)];
        plane.entities.push_back(i);
        plane.coded_bytes += layout.entities[i].data.length;
    }
    // The planes cost far from alike: in a photograph the low planes are
    // noise and code to ten times the bytes of the high ones. Taken the
    // costliest first, the workers end close together.
    run.decoding_order.resize(static_cast<std::size_t>(planes));
    for (int p = 0; p < planes; ++p)
        run.decoding_order[p] = p;
    std::stable_sort(run.decoding_order.begin(), run.decoding_order.end(), [&run](int a, int b) {
        return run.planes[a].coded_bytes > run.planes[b].coded_bytes;
    });

    // Each decoder sees the header as that of a one-plane image. It
    // allocates its planes as the header arrives: here, on this thread,
    // so that the workers make no heaps of their own.
    unsigned char header[header_size];
    std::copy(bytes, bytes + header_size, header);
    header[2] = 1;
    bool started = true;
    for (int p = 0; p < planes; ++p) {
        plane_decoder& plane = run.planes[p];
        jbg_dec_init(&plane.state);
        plane.result = hand_piece(&plane.state, header, {0, header_size});
        if (plane.result == JBG_EAGAIN && layout.dp_table.length > 0)
            plane.result = hand_piece(&plane.state, bytes, layout.dp_table);
        started = started && plane.result == JBG_EAGAIN;
    }
    if (started)
        decode_side_by_side(run, workers);
    bool decoded = started;
    for (int p = 0; p < planes; ++p)
        decoded = decoded && run.planes[p].result == JBG_EOK;
    if (!decoded) {
        release(run);
        return false;
    }

    unsigned long width = jbg_dec_getwidth(&run.planes[0].state);
    unsigned long height = jbg_dec_getheight(&run.planes[0].state);
    if (settings.selected_plane >= 0)
        write_bilevel(&run.planes[settings.selected_plane].state, 0, width, height,
                      settings.output);
    else
        write_merged(run, settings.use_gray_code, width, height, settings.output);
    raster_close(settings.output);
    release(run);
    return true;
}

bool convert_planes_from_input(const run_settings& settings,
                               unsigned char* read_block, input_replay& replay)
{
    std::vector<unsigned char>& kept = replay.kept;
    struct stat input {};
    const long start = std::ftell(settings.input);
    const bool regular_file = fstat(fileno(settings.input), &input) == 0 &&
                              S_ISREG(input.st_mode) && start >= 0;
    // A file is read again rather than kept: unless the split takes it,
    // only its header has been read here, and the full decoder's run
    // meets the same memory as without the split.
    if (regular_file && kept.empty()) {
        // Its size is known: its room is judged and taken at once, with a
        // block to spare for the read that finds its end.
        std::size_t room = static_cast<std::size_t>(std::max<off_t>(input.st_size - start, 0)) +
                           read_block_size;
        unsigned char header[header_size];
        bool apart = std::fread(header, 1, header_size, settings.input) == header_size &&
                     planes_can_go_apart(header, settings) &&
                     split_fits(header, settings, room,
                                std::min<int>(header[2], usable_processors()));
        if (std::fseek(settings.input, start, SEEK_SET) != 0)
            raster_fatal("Problem while reading input file '%s", settings.input_name);
        if (!apart)
            return false;
        make_room(kept, room);
    }
    while (kept.size() < header_size && read_kept(settings, read_block, kept) > 0) {
    }
    if (kept.size() < header_size || !planes_can_go_apart(kept.data(), settings))
        return false;
    std::size_t got = 1;
    while (got > 0)
        got = read_kept(settings, read_block, kept);
    if (std::ferror(settings.input) != 0 || std::feof(settings.input) == 0)
        return false;
    return convert_planes_apart(settings, kept.data(), kept.size());
}
