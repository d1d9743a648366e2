// SPDX-License-Identifier: MIT
// The decoder's whole state, and the steps that move it on.
//
// The input is held in one buffer (held_input) from the first byte not
// yet decoded on. Every step of the decoder runs only on bytes that are
// there: a marker segment is read only once it is all there (a comment's
// body is passed over as it comes), and a row is decoded only when the
// bytes held could not run out under it -- as many as the row could take
// at the most, or the marker that ends its stripe's data, or the end of
// the input. So decoding stops between rows, never inside one, and goes
// on from there when more comes.
#ifndef UNJBIG_LIB_DECODER_H
#define UNJBIG_LIB_DECODER_H

#include "arith_decoder.h"
#include "bie.h"
#include "differential_rows.h"
#include "memory.h"
#include "prediction_tables.h"
#include "row_form.h"
#include "unjbig.h"

#include <cstddef>
#include <cstdint>

namespace unjbig_lib {

// The input from the first byte not yet taken by a step.
struct held_input {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0; // the next byte to read
    std::size_t end = 0;   // past the last byte held
    bool finished = false; // the caller said that nothing more comes
    std::uint64_t base = 0; // the place in the input of data[0]

    std::size_t available() const { return end - begin; }
    const unsigned char* next() const { return data + begin; }
};

// An ATMOVE: from row (counted within the stripe) on, the AT pixel is tx
// pixels left of the pixel decoded (0: its default place; at_white_tx:
// white).
struct at_move {
    std::uint32_t row = 0;
    unsigned tx = 0;
};
// ATMOVEs a stripe may hold; more are unimplemented.
constexpr int at_moves_max = 64;

// The place of an AT pixel that is always white: further left than any
// row reaches, where the row decoders read white.
constexpr unsigned at_white_tx = 0xFFFFFFFF;

// What the segments of a layer's stripes set, and the header's bounds.
struct stripe_marks {
    unsigned max_x_offset = 0; // MX
    unsigned max_y_offset = 0; // MY
    // Moves onto tx 1..fixed_tx land on a pixel of the fixed template; the
    // reference then takes the AT pixel as white.
    unsigned fixed_tx = 0;
    bool reset = true;         // the next stripe starts afresh (first, after SDRST)
    at_move moves[at_moves_max];      // of the stripe being decoded
    int move_count = 0;
    at_move next_moves[at_moves_max]; // read for the next stripe
    int next_move_count = 0;
};

// The arithmetic decoder's registers between two rows (its place in the
// input is the held input's begin).
struct arith_registers {
    std::uint64_t c = 0;
    std::uint32_t a = 0;
    int ct = 0;
};

// Rows of the last layer of a plane kept until they are handed out: the
// rows of a gray image wait for the same row of every plane; with
// continuations on, the whole layer is kept for the layer above it.
struct row_store {
    unsigned char* rows = nullptr;
    std::size_t capacity = 0; // rows
    std::size_t stride = 0;
    std::uint64_t first = 0;  // the row in slot first % capacity
    std::uint64_t count = 0;  // rows from first on
};

// One bit plane's decoding.
struct plane_state {
    unsigned layer = 0;           // the layer under way
    std::uint32_t stripe = 0;     // the stripe of that layer next or under way
    bool stripe_open = false;     // its rows are under way
    std::uint32_t row = 0;        // the next row, counted within the stripe
    bool fresh = false;           // the stripe started afresh
    bool started = false;         // its data's decoder started
    bool end_read = false;        // its data ended early, and its end was read
    bool awaiting_end = false;    // its data ended early: its end is read next
    bool stripe_ended = false;    // that end was read
    bool early_ended = false;     // then: the image ends with this stripe
    bool height_unknown = false;  // then: the image's height was not yet known
    bool rows_finished = false;   // its rows are done: its end is read next
    arith_registers registers;

    unsigned tx = 0;              // the AT pixel's place now
    bool above_not_typical = true; // LNTP of the row before (lowest layer)
    bool flat = false;            // the next row's decisions flat
    bool pair_typical = false;    // typical prediction holds for the pair of rows under way
    stripe_marks marks;
    alignas(8) std::uint32_t contexts[differential_contexts]; // set as a layer starts

    // Every member but the contexts as initialised above: the contexts'
    // 16 KiB are set when they are first needed, not zeroed as well.
    plane_state() {}

    // The lowest layer's three rows and a white one (its rows are copied
    // into layer_rows when a layer is decoded over it); the last layer's
    // three rows, a white row as wide, and what typical prediction tells
    // in a pair of rows; the whole layers below the last, taking turns.
    unsigned char* lowest_rows = nullptr;
    unsigned char* last_rows = nullptr;
    unsigned char* white = nullptr;
    unsigned char* known = nullptr;
    unsigned char* told = nullptr;
    unsigned char* layer_rows[2] = {};
    std::uint32_t rows_done = 0;  // rows of the last layer decoded
    row_store store;
    unsigned char* buffer = nullptr; // all of the above, one block
    std::size_t buffer_bytes = 0;
};

enum class phase {
    header,   // the 20 bytes of a header
    setup,    // the header told; the decoder's memory next
    dp_table, // a private DP table
    gathering, // the whole input, for the planes side by side
    handing_out, // the rows of the planes decoded side by side
    gap,      // marker segments before a stripe's data
    entity,   // a stripe's data
    done,     // the image is complete
    failed,
};

}

struct unjbig_decoder {
    unjbig_lib::memory mem;

    // The settings.
    int form_asked = UNJBIG_FORM_AUTO;
    unsigned plane_asked = 0;
    int gray_code = 1;
    std::uint64_t pixel_limit = 0;
    std::uint32_t max_width = 0;
    std::uint32_t max_height = 0;
    unsigned threads = 1;
    bool continuations = false;
    unsigned char* image_buffer = nullptr;
    std::size_t image_buffer_size = 0;
    std::size_t image_stride = 0;

    unjbig_lib::phase at = unjbig_lib::phase::header;
    int error = UNJBIG_DONE; // sticky once set

    unsigned char header_bytes[unjbig_lib::header_size] = {};
    std::size_t header_have = 0;
    unjbig_header header {};
    bool header_known = false;
    bool continuing = false; // the header read continues the image before

    // What is decoded and handed out.
    unsigned last_layer = 0;
    std::uint32_t height = 0; // of the image (YD), as NEWLEN may set it
    std::uint32_t width_out = 0;
    std::uint32_t height_out = 0; // rows of the last layer, as the height stands
    int form = UNJBIG_FORM_PLANE;
    unsigned plane_out = 0;    // the plane handed out in the plane form
    std::size_t out_row_bytes = 0;
    std::size_t stride_of_last = 0;

    unjbig_lib::held_input input;
    std::size_t wanted = 0;       // bytes the step waiting for input needs held
    std::uint64_t comment_left = 0; // a comment's body still to pass over
    // The first marker found ahead in the input (UINT64_MAX: none), and how
    // far the input was searched for one.
    std::uint64_t marker_at = UINT64_MAX;
    std::uint64_t scanned_to = 0;

    // The DP table this BIE decodes with (null without DPON), the one in
    // force for a continuation with DPLAST, and the last private one.
    const unjbig_lib::dp_lookup* prediction = nullptr;
    const unjbig_lib::dp_lookup* table_in_force = &unjbig_lib::default_dp_lookup;
    unjbig_lib::dp_lookup* private_prediction = nullptr;

    unjbig_lib::entity_place place; // the stripe data entity next or under way
    std::uint64_t image_end = 0;   // where in the input the image ended
    bool gap_read = false;         // the segments before the entity were read

    unjbig_lib::plane_state* planes = nullptr;
    unsigned plane_count = 0;

    // Rows handed out.
    std::uint32_t next_row = 0;
    const unsigned char* row_out = nullptr;
    std::uint32_t row_out_y = 0;
    bool row_pending = false;      // a row is ready: the next call hands it out
    unsigned char* gray_row = nullptr;
    std::size_t gray_row_bytes = 0;

    // How rows' decisions are taken (row_form.h; tests force one).
    unjbig_lib::row_form row_form = unjbig_lib::row_form::by_cost;
};

namespace unjbig_lib {

// Moves the decoder on with the input it holds: UNJBIG_NEED_INPUT when it
// needs more (wanted says how much, 0 when it cannot tell), or another
// result.
int decoder_run(unjbig_decoder& d);

// Frees what the decoder holds for an image.
void decoder_release_image(unjbig_decoder& d);

// Holds size more bytes of input; false when that cannot be allocated.
bool input_append(unjbig_decoder& d, const unsigned char* bytes, std::size_t size);

// The place of the entity after the one at place, as the reference steps
// its loops; false when the image ends with the one at place.
bool next_place(const unjbig_decoder& d, entity_place& place);

// What the settings make of the image of the header: its size, its form,
// its limits. UNJBIG_DONE or why it cannot be decoded.
int judge_image(unjbig_decoder& d);

// The most memory the decoder holds for the image of its header with its
// settings; UINT64_MAX when too large to count.
std::uint64_t image_memory(const unjbig_decoder& d);

}

#endif
