// The conversion library: one JBIG image (a BIE) read from an input and
// written to an output as PBM or PGM, PNG or TIFF, exactly as JBIG-KIT's
// full decoder decodes it.
//
// The library never prints, exits, aborts, installs signal handlers or
// reads the environment, and keeps no global or static mutable state:
// two images convert at once on two threads. Its notes and progress reach
// the caller through callbacks, its failures as an outcome, and every
// buffer it allocates is charged to the ledger the caller gives it.
//
// The words of the design:
// - ledger: the account of every byte the run holds (memory/ledger.h). A
//   buffer is charged before it is allocated and released after it is
//   freed; a charge that does not fit beside the others is refused.
// - room: what the ledger may hold at once. The program measures it from
//   the machine's memory, a control group's limit and the resource
//   limits (cli/room.h) and tells the ledger through its room hooks; a
//   caller without them sets it, or leaves it unlimited.
// - model: what JBIG-KIT's decoder allocates for a header, which it
//   allocates itself (library/decoder_model.h): charged as modelled,
//   always an upper bound.
// - net: the caller's answer to an allocation that fails inside JBIG-KIT,
//   which then aborts the process; the model and the ledger keep such an
//   allocation from being tried, the net catches what they miss.
// - path: a way to decode an image (decode/paths.h). The full decoder's
//   run is the reference; a faster path runs only where it gives the
//   reference's exact output, messages and status.
// - give back: a faster path's verdict that it will not finish the image:
//   nothing of it is left in the output, and the reference runs over the
//   same bytes from the first.
// - take back: emptying what an image wrote into the output, when it
//   fails or the run is stopped.
// - commit: the image is complete and flushed to the output.
#ifndef UNJBIG_CONVERSION_H
#define UNJBIG_CONVERSION_H

#include "conversion/memory/ledger.h"

#include <cstddef>
#include <cstdint>

enum class image_format { pnm, png, tiff };

// The format a named output's extension asks for: .png, .tif or .tiff in
// any letter case; PBM/PGM for every other name.
image_format format_for_name(const char* name);

// Why images of the format cannot be written by this process (the
// library it needs cannot be loaded), or nullptr when they can.
const char* format_unavailable(image_format format);

// What the command line asks of a conversion.
struct run_settings {
    unsigned long max_width = static_cast<unsigned long>(-1);  // -x
    unsigned long max_height = static_cast<unsigned long>(-1); // -y
    std::int32_t selected_plane = -1;                          // -p; negative: none
    int use_gray_code = 1;                                     // -b sets 0
    // --max-pixels: the largest image converted (0: no limit). Without
    // the option, images of known size have no limit and streams of
    // unknown length the default one.
    bool max_pixels_given = false;
    std::uint64_t max_pixels = 0;
};

// Streams of unknown length are refused beyond this many pixels unless
// --max-pixels says otherwise: a 1728-pixel fax page 155 000 rows long.
constexpr std::uint64_t default_unknown_length_pixels = std::uint64_t {1} << 28;

// What a conversion, or a decoding path, comes to: done, give back
// (paths only), or refused with the reason, which the caller turns into
// the message.
enum class verdict { done, give_back, refused };

enum class failure_kind {
    none,
    decoder,         // a JBG_* result: the decoder's own text (JBG_ENOMEM: no room)
    read_error,      // reading the input failed: errno
    missing_plane,   // -p names a plane the image lacks: the plane count
    too_many_planes, // more planes than the format holds: the plane count
    too_many_pixels, // over the pixel limit: the limit
    write_error,     // writing the output failed: errno
    encoder_error,   // the image encoder refused the image: its words in detail
};

struct outcome {
    verdict result = verdict::done;
    failure_kind why = failure_kind::none;
    std::uint64_t value = 0; // the code, count or limit the kind names
    char detail[128] = {};   // the encoder's words
};

inline outcome done()
{
    return {};
}

inline outcome give_back()
{
    outcome o;
    o.result = verdict::give_back;
    return o;
}

inline outcome refused(failure_kind why, std::uint64_t value = 0)
{
    outcome o;
    o.result = verdict::refused;
    o.why = why;
    o.value = value;
    return o;
}

// The one refusal for memory, whoever ran out of it: the ledger, the
// output's hold, an encoder or the decoder's model.
outcome no_memory();

// The decoder's own English text for a failure_kind::decoder code.
const char* decoder_text(std::uint64_t code);

// How the library reaches its caller. Every callback may be left null.
struct conversion_callbacks {
    void* context = nullptr;
    // An informational note, such as "WRITING PBM FILE", when the image
    // is about to be written.
    void (*note)(void* context, const char* text) = nullptr;
    // bytes more of the input were read.
    void (*progress)(void* context, std::size_t bytes) = nullptr;
    // Each decoding path that ran, and " gave back" when it did (tests).
    void (*path_taken)(void* context, const char* line) = nullptr;
    // For a caller whose signal handlers take the output back: the
    // descriptor of the file that bytes have reached and that may be
    // emptied now, or -1 once none may (the image committed or taken
    // back). Called on the caller's thread.
    void (*output_armed)(void* context, int descriptor) = nullptr;
    // A write to the output starts, and ends: called on the thread that
    // writes (the caller's, or an image encoder's of the library's own),
    // right before the write and right after it, so that a handler can let
    // the writes under way end before it empties the file, for a write
    // that ended after it would leave its bytes there. A crash runs the
    // caller's handler on the library's thread that crashed; the caller's
    // other signals run it on the caller's. Both or neither.
    void (*write_starts)(void* context) = nullptr;
    void (*write_ends)(void* context) = nullptr;
};

// One conversion. The library reads and writes the descriptors and
// neither closes them nor touches the process's standard streams.
struct conversion_request {
    run_settings settings;
    image_format format = image_format::pnm;
    bool plain = false;                 // PBM/PGM in their plain forms (P1/P2)
    int input = 0;
    const char* input_name = "<stdin>";
    int output = 1;
    bool output_named = false;          // a file named by the caller, not its standard output
    conversion_callbacks callbacks;
    // Every input decoded by the reference, JBIG-KIT's full decoder, the
    // faster paths left out: the same output, at the reference's cost. A
    // caller's choice where the reference's run itself is wanted (the
    // tests and the fuzz target check the faster paths against it).
    bool full_decoder_only = false;
};

// Converts the image: the header looked at, a decoding path chosen and
// run, the image committed to the output, or, when it failed, taken back
// from it where it can be. The caller closes the output and reports.
outcome convert_image(const conversion_request& request, memory_ledger& ledger);

#endif
