// Where an image encoder's bytes go. The run's output stands behind it:
// it streams them into a file it can take back, or holds them in memory
// until the image is known to be good.
#ifndef UNJBIG_BYTE_SINK_H
#define UNJBIG_BYTE_SINK_H

#include <cstddef>
#include <cstdint>

struct byte_sink {
    // Appends count bytes; false when they were not written (the sink
    // keeps the reason; the encoder gives up).
    bool (*write)(void* owner, const void* bytes, std::size_t count) = nullptr;
    // Overwrites count bytes written earlier, at offset from the start of
    // this output (a TIFF header's pointer to its directory); false when
    // that failed.
    bool (*patch)(void* owner, std::uint64_t offset, const void* bytes, std::size_t count) = nullptr;
    void* owner = nullptr;
};

#endif
