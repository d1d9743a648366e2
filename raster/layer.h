// Internal to the support layer: its settings and checked writes.
#ifndef RASTER_LAYER_H
#define RASTER_LAYER_H

#include <cstddef>
#include <cstdio>

// The layer's own settings, fixed by raster_init.
struct raster_settings {
    const char* program = "unjbig";
    bool plain = false; // write P1/P2 instead of P4/P5
    bool quiet = false; // no informational notes
};

extern raster_settings raster_layer;

// Gives the output stream a large buffer; called by the header writers,
// before anything else is written to the stream.
void raster_prepare_output(std::FILE* out);

// Writes count bytes; fatal when the stream refuses them.
void raster_write_bytes(std::FILE* out, const void* bytes, std::size_t count);

// Writes a header line built with printf; fatal when it cannot be written.
void raster_write_text(std::FILE* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The text of the progress line, without "\r" or clearing: done bytes of
// total (0 when unknown) after seconds.
void raster_progress_text(char* text, std::size_t size, unsigned long long done,
                          unsigned long long total, double seconds);

#endif
