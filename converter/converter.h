// Declarations shared by the parts of the tool.
#ifndef UNJBIG_CONVERTER_H
#define UNJBIG_CONVERTER_H

#include "jbig_kit.h"

struct gray_pixel;

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The input is read in blocks of this size, and its header is this long.
constexpr std::size_t read_block_size = 8192;
constexpr std::size_t header_size = 20;

// The parsed command line and the files it named.
struct run_settings {
    std::FILE* input = stdin;
    const char* input_name = "<stdin>";
    std::FILE* output = stdout;
    unsigned long max_width = static_cast<unsigned long>(-1);
    unsigned long max_height = static_cast<unsigned long>(-1);
    std::int32_t selected_plane = -1;
    int use_gray_code = 1;
    int report_header = 0;
    int options_ended = 0;
    int positional_count = 0;
};

// A 4-byte field of the 20-byte header, most significant byte first.
inline std::uint32_t header_field(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 |
           static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 |
           static_cast<std::uint32_t>(bytes[3]);
}

// Puts a harmless device on any of descriptors 0, 1 and 2 that is closed,
// so that no file the tool opens can take their numbers. Runs first.
void guard_standard_descriptors();

// Element 0 of the argument vector; read by the usage message.
extern const char* program_name;

// Reads the arguments left to right, opening the input and the output as
// they are named; the output only once the arguments after it hold no
// usage error. Ends the process on a usage error, a failed open or an
// input that would come from a terminal, and after the header report when
// -d asked for one.
run_settings read_arguments(int argc, char** argv);

// Whether the image of a first 20-byte header, as the decoder allocates
// for it and the writer needs, and beside bytes more, fits this machine
// and process; true also for a header the decoder refuses, which takes
// nothing.
bool header_fits(const unsigned char* header, const run_settings& settings,
                 std::size_t beside = 0);

// Refuses, through raster_fatal, an image whose 20-byte header announces
// more than this machine and process can hold.
void check_memory_for_header(const unsigned char* header,
                             const run_settings& settings,
                             const char* input_name);

// The order bytes the full decoder rejects as invalid data whatever the
// image: SMID with ILEAVE and SEQ both clear or both set (measured: trying
// all order and option bytes on a small image found no others).
inline bool full_decoder_rejects_order(unsigned order)
{
    bool ileave = (order & JBG_ILEAVE) != 0;
    bool seq = (order & JBG_SEQ) != 0;
    return (order & JBG_SMID) != 0 && ileave == seq;
}

// Whether the decoder takes a 20-byte header and allocates for it: as the
// first header (held is null), or after the finished image it holds, as
// that image's next layers, replacing its planes by larger ones. False
// only for headers it is known to refuse.
bool decoder_takes_header(const jbg_dec_state* held, const unsigned char* header);

// The same check for such a header, against what the decoder holds.
void check_memory_for_continuation(const jbg_dec_state* state,
                                   const unsigned char* header,
                                   const run_settings& settings,
                                   const char* input_name);

// What this process may still take, in bytes, by each limit that can make
// an allocation fail or get the process killed; SIZE_MAX where there is
// none. root prefixes the /proc and /sys files read ("" for the real ones).
struct memory_room {
    std::size_t machine = SIZE_MAX;       // physical memory, or a lower control group limit
    std::size_t address_space = SIZE_MAX; // RLIMIT_AS beyond what is mapped
    std::size_t data = SIZE_MAX;          // RLIMIT_DATA beyond the data in use
    std::size_t commit = SIZE_MAX;        // under strict overcommit, what is left to commit
};
memory_room measure_memory_room(const std::string& root);

// Bytes the decoder holds for its planes, so that later buffers can be
// checked against what is left.
std::size_t decoder_plane_bytes(const jbg_dec_state* state);

// Whether a further buffer of extra bytes fits beside the held bytes of
// the decoder's planes. held_is_mapped says whether those are already part
// of the process's address space (after decoding) or still to come. False
// as well when the sum overflows.
bool memory_fits(std::size_t held, bool held_is_mapped, std::size_t extra);

// Input already read by the line path or the split of the planes, handed
// to the full decoder's run when that takes over: it sees the same bytes,
// in the same blocks.
struct input_replay {
    std::vector<unsigned char> kept;
    std::size_t next = 0;
};

// The run through the full decoder, for every image: decodes the whole
// input, kept bytes first, and writes the image. The reference for the
// line path and the split of the planes.
void convert_with_full_decoder(const run_settings& settings,
                               unsigned char* read_block, input_replay& replay);

// The run through the line decoder, for the images it takes. True when it
// converted the image or refused it with its own message; false, with
// nothing written and the input ready for the full decoder, otherwise.
bool convert_line_by_line(const run_settings& settings,
                          unsigned char* read_block, input_replay& replay);

// Whether the line decoder takes the image of this 20-byte header.
bool line_decoder_takes(const unsigned char* header);

// The header the line decoder is shown, into copy (20 bytes); returns the
// number of bytes after the header to skip: a private DP table.
constexpr std::size_t private_dp_table_size = 1728;
std::size_t line_decoder_header(const unsigned char* header,
                                unsigned char* copy);

// Writers of the two output kinds.
void write_bilevel(const jbg_dec_state* state, int plane, unsigned long width,
                   unsigned long height, std::FILE* out);
void write_gray(const jbg_dec_state* state, int use_gray_code,
                unsigned long width, unsigned long height,
                unsigned long maxval, int bytes_per_pixel,
                const char* input_name, std::FILE* out);

// Merges one row of each of planes bit planes (plane 0 most significant,
// read as a Gray code unless use_gray_code is 0) into gray samples.
void merge_plane_row(const unsigned char* const* plane_rows, int planes,
                     unsigned long width, int use_gray_code, gray_pixel* row);

// The run for images of several planes, one decoder per plane on worker
// threads, over the whole input in memory. True when it converted the
// image; false, with nothing written, when the full decoder's run must go
// over the same bytes instead.
bool convert_planes_apart(const run_settings& settings, const unsigned char* bytes,
                          std::size_t size);

// The same, reading the input first: the bytes read are kept in replay
// for the full decoder's run when it returns false.
bool convert_planes_from_input(const run_settings& settings,
                               unsigned char* read_block, input_replay& replay);

// Prints the fields of the 20-byte header at the start of input.
void print_header_report(std::FILE* input);

// A whole BIE walked into its parts, as offsets into the bytes walked.
constexpr unsigned dp_on = 0x04, dp_private = 0x02, dp_last = 0x01;
struct byte_range {
    std::size_t offset = 0;
    std::size_t length = 0;
};
// A stripe data entity and the ATMOVE segments met since the one before.
struct stripe_entity {
    byte_range data;
    std::size_t first_at_move = 0;
    std::size_t at_move_count = 0;
};
struct bie_layout {
    bool usable = false;  // false: the full decoder must judge these bytes
    byte_range dp_table;  // a private DP table after the header, if any
    std::vector<stripe_entity> entities;
    std::vector<byte_range> at_moves;
};
bie_layout walk_bie(const unsigned char* bytes, std::size_t size);

// The number of stripe data entities a 20-byte header announces (0 for
// headers no decoder takes), and the plane the entity at index (counted
// from 0 in the order of the BIE) belongs to.
unsigned long long announced_entities(const unsigned char* header);
int plane_of_entity(const unsigned char* header, unsigned long long index);

#endif
