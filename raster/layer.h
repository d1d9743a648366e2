// Internal to the support layer: its settings and the text of the
// progress line.
#ifndef RASTER_LAYER_H
#define RASTER_LAYER_H

#include <cstddef>

struct raster_settings {
    const char* program = "unjbig";
    bool quiet = false; // no informational notes
};

extern raster_settings raster_layer;

// The text of the progress line, without "\r" or clearing: done bytes of
// total (0 when unknown) after seconds.
void raster_progress_text(char* text, std::size_t size, unsigned long long done,
                          unsigned long long total, double seconds);

// The same for a run over many images: done of total (0 when unknown),
// failed so far, and the time left by the pace so far.
void raster_progress_images_text(char* text, std::size_t size, unsigned long long done,
                                 unsigned long long total, unsigned long long failed,
                                 double seconds);

#endif
