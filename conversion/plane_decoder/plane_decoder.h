// Our own decoder for the planes of single-layer images (DL = D = 0): the
// lowest resolution layer of T.82, one bit plane at a time, streaming rows.
//
// It is a faster path beside JBIG-KIT's full decoder, which stays the
// reference: for every input on which it returns JBG_EOK, its rows are
// exactly the rows the full decoder gives for the same bytes. Anything it
// is not sure of it answers with an error, and the caller gives the input
// to the full decoder. It allocates nothing (its rows live in a buffer the
// caller provides) and never ends the process.
#ifndef UNJBIG_PLANE_DECODER_H
#define UNJBIG_PLANE_DECODER_H

#include "conversion/header/bih.h"
#include "libunjbig/src/feed.h"
#include "libunjbig/src/row_form.h"
#include "conversion/plane_decoder/segments.h"

#include <cstddef>
#include <cstdint>

using namespace unjbig_lib;

// Receives each decoded row, top to bottom: row_bytes(width) bytes, the
// leftmost pixel in the top bit, 1 black, the bits beyond the width 0.
// Returns false to stop the decoder (a failed write, a pixel cap).
using row_receiver = bool (*)(void* owner, const unsigned char* row, std::uint32_t y);

// Whether it decodes images of this header: DL = D = 0 and everything else
// it handles exactly as the full decoder does. A header with P > 1 is
// taken as well: the caller then feeds it one plane's data as a BIE of
// one plane (see plane_decoder_start).
bool plane_decoder_takes(const bih& header);

// Bytes of the buffer the caller provides for the rows (three rows, a
// white one, and margins); SIZE_MAX when that overflows.
std::size_t plane_decoder_buffer_bytes(const bih& header);

// The decoder's whole state. Plain data, no allocation; any size.
struct plane_decoder {
    // From the header.
    std::uint32_t width = 0;
    std::uint32_t height = 0; // YD, or the last NEWLEN
    std::uint32_t stripe_rows = 0;
    bool two_line = false;
    bool typical_prediction = false;
    bool variable_length = false;
    bool private_table = false;

    // Three rows and a white one, each with zero bytes around it.
    unsigned char* buffer = nullptr;
    std::size_t row_stride = 0;
    row_receiver receive = nullptr;
    void* owner = nullptr;

    row_form form = row_form::by_cost; // set after plane_decoder_start to force one
    // Set after plane_decoder_start where the receiver keeps every row
    // until the end: a NEWLEN below the rows handed out then ends the
    // image there, as the full decoder, holding the image, does; the
    // receiver drops the rows past plane_decoder_height.
    bool rows_kept = false;

    // Where decoding stands.
    std::uint64_t stripe = 0;  // the stripe being decoded or next
    std::uint32_t produced = 0; // rows handed to the receiver
    unsigned tx = 0;           // the AT pixel's place now
    bool above_not_typical = true; // LNTP of the row before
    bool flat = false;         // the next row's decisions flat
    bool segments_read = false; // the marker segments before the next stripe were read
    stripe_marks marks;        // ATMOVEs, SDRST
    // A context word per context (arith_decoder.h); the words of contexts
    // 2k and 2k + 1 are read as one 8-byte word.
    alignas(8) std::uint32_t contexts[1024];
};

// Sets the decoder up for the image of header, as a BIE of one plane
// (whatever P says), with its rows in buffer (plane_decoder_buffer_bytes).
void plane_decoder_start(plane_decoder& decoder, const bih& header,
                         unsigned char* buffer, row_receiver receive, void* owner);

// Decodes from feed, whose window starts right after the 20-byte header
// (a private DP table, when the header announces one, is the decoder's to
// skip). Returns:
//   JBG_EOK     the image is complete; feed.next is just past its last
//               byte (any byte after it is the caller's to judge);
//   JBG_EAGAIN  the input ended before the image did;
//   plane_decoder_stopped  the receiver returned false;
//   JBG_EINVAL, JBG_EABORT, JBG_EIMPL, ...  as the full decoder would
//               name the fault, where the caller must give a verdict of
//               its own (a stream the full decoder cannot hold).
constexpr int plane_decoder_stopped = -1;
int plane_decoder_run(plane_decoder& decoder, byte_feed& feed);

// Rows of the image: the header's height, or the one a NEWLEN marker set.
std::uint32_t plane_decoder_height(const plane_decoder& decoder);

#endif
