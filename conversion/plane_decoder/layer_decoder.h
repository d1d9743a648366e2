// Our own decoder for the planes of progressive images (DL = 0 < D): the
// lowest resolution layer as a single-layer plane (plane_decoder.h), then
// each differential layer over the one below it (differential_rows.h),
// one bit plane at a time, the rows of the last layer streamed out.
//
// The full decoder takes such images only in orders that send each layer
// whole before the next (no SEQ, no HITOLO), so a layer is decoded over
// the whole layer below it: memory holds the layer below the last (and,
// while that one is decoded, the one below it) but only a few rows of the
// last layer, whose rows go to the receiver as they come.
//
// As plane_decoder.h: for every input on which it returns JBG_EOK, its
// rows are exactly the rows the full decoder gives for the same bytes
// (stopped where jbg_dec_maxsize stops it). Anything it is not sure of it
// answers with an error, and the caller gives the input to the full
// decoder. It allocates nothing and never ends the process.
#ifndef UNJBIG_LAYER_DECODER_H
#define UNJBIG_LAYER_DECODER_H

#include "conversion/header/bih.h"
#include "libunjbig/src/differential_rows.h"
#include "conversion/plane_decoder/plane_decoder.h"

#include <cstddef>
#include <cstdint>

using namespace unjbig_lib;

// Whether it decodes images of this header: progressive, and everything
// else it handles as the full decoder does. P > 1 is taken as for
// plane_decoder_takes: the caller feeds one plane at a time.
bool layer_decoder_takes(const bih& header);

// The layer the full decoder ends with when jbg_dec_maxsize was given
// max_width and max_height (0: no limit): the highest whose size fits
// both, never below the lowest; D where the order makes it read on.
unsigned layer_decoder_last_layer(const bih& header, unsigned long max_width,
                                  unsigned long max_height);

// The size of that layer: the rows handed out.
std::uint32_t layer_width(const bih& header, unsigned layer);
std::uint32_t layer_height(const bih& header, unsigned layer);

// Bytes of the buffer the caller provides, decoding up to last_layer:
// the layers below the last, a few rows of the last, the lowest layer's
// decoder's rows; SIZE_MAX when that overflows.
std::size_t layer_decoder_buffer_bytes(const bih& header, unsigned last_layer);

// The decoder's whole state. Plain data, no allocation.
struct layer_decoder {
    bih header;
    unsigned last_layer = 0;
    unsigned char* buffer = nullptr;
    row_receiver receive = nullptr;
    void* owner = nullptr;

    // The layer being decoded, and where the layers below keep their rows.
    unsigned layer = 0;
    unsigned char* layer_rows[2] = {};  // whole layers, taking turns
    unsigned char* last_rows = nullptr; // three rows of the last layer
    const unsigned char* white = nullptr; // a white row of the widest layer
    unsigned char* known = nullptr;     // what typical prediction tells
    unsigned char* told = nullptr;
    std::uint32_t lowest_row_size = 0;

    row_form form = row_form::by_cost; // set after layer_decoder_start to force one
    bool flat = false;                  // the next row's decisions flat

    plane_decoder lowest;               // the lowest layer
    stripe_marks marks;                 // ATMOVEs, SDRST
    unsigned tx = 0;                    // the AT pixel's place now
    const dp_lookup* prediction = nullptr;
    dp_lookup private_prediction;
    // A private table as it arrives, and unpacked: in the record, which
    // the caller keeps off the stack, not in a frame of its own.
    unsigned char sent_table[private_dp_table_size];
    dp_table private_table;
    std::uint32_t contexts[differential_contexts];
};

// Sets the decoder up for plane images of header, up to last_layer
// (layer_decoder_last_layer), its rows in buffer
// (layer_decoder_buffer_bytes). The receiver gets the rows of last_layer.
void layer_decoder_start(layer_decoder& decoder, const bih& header, unsigned last_layer,
                         unsigned char* buffer, row_receiver receive, void* owner);

// Decodes from feed, whose window starts right after the 20-byte header,
// a private DP table included. Returns JBG_EOK when last_layer is
// complete, feed.next just past its last byte (the full decoder stops
// there too when last_layer is below D); otherwise as plane_decoder_run.
int layer_decoder_run(layer_decoder& decoder, byte_feed& feed);

#endif
