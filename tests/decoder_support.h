// What the tests of our decoders share: BIEs edited byte by byte, the
// library's full decoder and ours fed block by block, and the promise
// ours makes checked against the full decoder.
#ifndef UNJBIG_DECODER_SUPPORT_H
#define UNJBIG_DECODER_SUPPORT_H

#include "conversion/header/bih.h"
#include "conversion/library/jbig_kit.h"
#include "libunjbig/src/row_form.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using unjbig_lib::row_form;

using bytes = std::vector<unsigned char>;

// The same numbers on every machine.
struct random_bits {
    std::uint32_t state;
    std::uint32_t below(std::uint32_t n)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

// Packed rows, as the decoders give them.
bytes packed(const bitmap_image& image);

// An encoder's output callback that appends to the bytes at out.
void append_to(unsigned char* start, std::size_t length, void* out);

// The library's full encoder on one plane: layers 0 to layers, in the
// order with the options (and JBG_SDRST) asked for, stripes of l0 rows
// (0: the encoder's choice), AT moves up to mx.
bytes encode_bitmap(const bitmap_image& image, unsigned layers, int order, int options,
                    unsigned long l0, int mx);
// The same for planes of one size, most significant first.
bytes encode_planes(const std::vector<bitmap_image>& planes, unsigned layers, int order,
                    int options, unsigned long l0, int mx);

// ---------------------------------------------------------------------------
// BIEs edited.

// Where the marker segments and stripe ends of a BIE are, read from after
// the header (and a private DP table).
struct marker_at {
    std::size_t at;        // of the 0xFF
    unsigned char code;
    std::size_t length;    // of the whole segment
};
std::vector<marker_at> markers_of(const bytes& bie);

// Just past each SDNORM or SDRST.
std::vector<std::size_t> stripe_ends(const bytes& bie);

bytes inserted(bytes bie, std::size_t at, const bytes& more);
bytes newlen(std::uint32_t height);
// count bytes of stripe data at random, without 0xFF: the arithmetic
// decoder decodes any bytes to some rows, and data shorter than its rows
// need is followed by zeros (so a stripe of few bytes for many rows is
// valid).
bytes noise_data(random_bits& random, std::size_t count);
bytes comment(const std::string& text);
bytes atmove(std::uint32_t row, unsigned tx, unsigned ty = 0);

// The stripe data entities of a BIE in the order it sends them: each from
// the end of the one before (the marker segments before it included) to
// its SDNORM or SDRST, included.
std::vector<bytes> entities_of(const bytes& bie);

// Where an entity stands among the layers (counted from DL), stripes and
// planes, for the orders the full decoder takes with layers: 0 (plane,
// layer, stripe from the outermost loop in), ILEAVE (layer, plane,
// stripe) and ILEAVE | SMID (layer, stripe, plane).
struct entity_place {
    unsigned layer = 0;
    std::uint64_t stripe = 0;
    unsigned plane = 0;
    bool operator==(const entity_place&) const = default;
};
entity_place place_of_entity(const bih& header, std::uint64_t index);
std::uint64_t index_of_entity(const bih& header, const entity_place& place);
// The place after at when each layer has stripes stripes: as the full
// decoder steps, a stripe at or past the last of them ends its loop.
entity_place next_entity(const bih& header, const entity_place& at, std::uint64_t stripes);

// Where a marker segment goes: before the segments and data of the
// index-th entity (index = the entity count: after the last), or after
// its rows, just before its SDNORM or SDRST.
enum class entity_part { before, at_end };
std::size_t offset_of(const bytes& bie, std::size_t index, entity_part part);

// NEWLEN in a BIE with layers or planes, which no encoder of the library
// writes. The full decoder takes one, with VLENGTH set, as the height of
// every layer and plane from there on: the entities already decoded keep
// their rows, the rest follow the new height's geometry from the same
// layer, stripe and plane on (tests/progressive_decoder_test.cpp holds
// the measured rules). cut_by_newlen makes a stream that shows it with
// known pixels: the planes' rows from a little above the cut are made
// white (so that every layer below reduces alike with and without the
// rows past it), the planes encoded whole (VLENGTH set) up to the place,
// then the NEWLEN, then the entities of the planes' top height rows
// encoded alike, from the place the full decoder goes on at: an empty
// stripe (its SDNORM alone) for each place the cut image lacks. The full
// decoder decodes input to the pixels of cut, the cut planes' own BIE.
struct newlen_cut {
    bytes input;
    bytes cut;
};
newlen_cut cut_by_newlen(std::vector<bitmap_image> planes, unsigned layers, int order,
                         int options, unsigned long l0, std::uint32_t height, std::size_t index,
                         entity_part part);

// Continuations: after a complete image the full decoder takes the bytes
// that follow as a BIE of further layers when its DL is the previous D + 1
// (tests/progressive_decoder_test.cpp holds the measured rules).
// split_layers cuts a BIE into such BIEs: the first with layers 0 to
// last_layers[0], the next up to last_layers[1], ..., the last up to D;
// each with the header of the whole (a private DP table repeated), its
// DL and D, and the size of its highest layer; the entities as the whole
// has them. Its order must send the layers one after the other (ILEAVE,
// ILEAVE | SMID, or 0 with one plane). The full decoder takes the pieces
// one after the other as the whole where the size check lets them on
// (see there).
std::vector<bytes> split_layers(const bytes& whole, const std::vector<unsigned>& last_layers);
bytes joined(const std::vector<bytes>& pieces);
// A BIE of header (a private DP table of table_byte when it announces
// one) whose every entity is noise_data of its own: decodable whatever
// the header (see noise_data).
bytes noise_bie(const bytes& header, random_bits& random, std::size_t entity_bytes,
                unsigned char table_byte = 0x11);
// A header field (bih offsets: 0 DL, 1 D, 2 P, 4 XD, 8 YD, 12 L0, 16 MX,
// 17 MY, 18 order, 19 options; 1 or 4 bytes as there) set to value.
bytes with_field(bytes bie, std::size_t offset, std::uint32_t value);

// The BIE with one to three random edits after its header: cut, a byte
// changed or a bit flipped, a marker or a byte put in, a byte taken out.
bytes broken(bytes bie, random_bits& random);

// ---------------------------------------------------------------------------
// The decoders.

struct decoded {
    int result = JBG_EAGAIN;
    std::size_t consumed = 0; // bytes of the input read, header included
    std::uint32_t width = 0;  // of a complete image
    std::uint32_t height = 0;
    bytes rows;
    bool operator==(const decoded&) const = default;
};
std::ostream& operator<<(std::ostream& os, const decoded& d);

// Whether a result is a complete image: JBG_EOK, or JBG_EOK_INTR where
// jbg_dec_maxsize's limits stopped the decoder at a lower layer.
bool complete(int result);

// The full decoder with jbg_dec_maxsize's limits (0: none), fed block by
// block until it ends; its result class (JBG_EINVAL and its detail codes
// are one).
decoded full_decoder(const bytes& input, std::size_t block = SIZE_MAX, unsigned long max_width = 0,
                     unsigned long max_height = 0);
// The same with the rows of every plane, one plane after the other.
decoded full_decoder_planes(const bytes& input, unsigned long max_width = 0,
                            unsigned long max_height = 0);
// The full decoder given the whole input and, after each complete image
// (JBG_EOK), the bytes after it again, as a caller that takes
// continuations does (JBG_EOK_INTR ends it: called again, the library
// would go on past its limits): the last result, the bytes taken in all,
// the last image's size and the rows of every plane.
decoded full_decoder_through(const bytes& input, unsigned long max_width = 0,
                             unsigned long max_height = 0);

// The line decoder, the reference for streams of unknown length: its
// result (JBG_EOK, or what jbg85_dec_end says of a stream cut short), the
// rows it gave and the bytes it took. It is stopped after 4000 rows: a
// stripe of 2^32 - 1 rows decoded from zeros would go on for hours.
constexpr std::uint32_t line_decoder_rows = 4000;
decoded line_decoder(const bytes& input);

// Our decoder, the library's, through its API, fed block by block: its
// rows in the form asked for (libunjbig/src/row_form.h), plane's rows (of
// the layer the limits stop it at, as jbg_dec_maxsize's, 0 none), its
// result in the full decoder's terms (JBG_EOK_INTR where the limits
// stopped it below D). Rows handed out are kept whatever the result;
// after stop_at rows it is given no more input (result decoder_stopped).
// Bytes after a complete image the library refuses, as the tool does;
// here, as the full decoder reports them: the image complete, consumed
// up to its end, the rest left.
constexpr int decoder_stopped = -1;
struct library_call {
    std::size_t block = 8192;
    row_form form = row_form::by_cost;
    unsigned plane = 0;
    unsigned long max_width = 0;
    unsigned long max_height = 0;
    std::uint32_t stop_at = UINT32_MAX;
    // BIEs after the image read as its continuations (the rows are then
    // the last image's), as full_decoder_through reads them.
    bool continuations = false;
};
decoded library_decoder(const bytes& input, const library_call& call = {});

// The same with the rows of every plane, one plane after the other, as
// full_decoder_planes gives them.
decoded library_planes(const bytes& input, unsigned long max_width = 0,
                       unsigned long max_height = 0, bool continuations = false);

// The full decoder's class of the library's result.
int full_decoder_result(int library_result);

// The promise ours makes: when it completes, the full decoder, given the
// same bytes up to where ours stopped (and the same limits), ends there
// with the same result, rows and size, however the bytes are cut into
// blocks.
testing::AssertionResult full_decoder_agrees(const bytes& input, const decoded& ours,
                                             unsigned long max_width = 0,
                                             unsigned long max_height = 0);

#endif
