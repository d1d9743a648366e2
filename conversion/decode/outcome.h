// What a decoding path returns: done, give back (nothing written that
// stays, the input ready for the full decoder's run), or refused with the
// reason, which cli/texts.h turns into the message.
#ifndef UNJBIG_OUTCOME_H
#define UNJBIG_OUTCOME_H

#include <cstdint>

enum class verdict { done, give_back, refused };

enum class failure_kind {
    none,
    decoder,         // a JBG_* result: the decoder's own text
    read_error,      // reading the input failed
    missing_plane,   // -p names a plane the image lacks: the plane count
    too_many_planes, // more planes than a PGM holds: the plane count
    too_many_pixels, // over the pixel limit: the limit
    write_error,     // writing the output failed: errno
    encoder_error,   // the image encoder failed: its words in detail
};

struct outcome {
    verdict result = verdict::done;
    failure_kind why = failure_kind::none;
    std::uint64_t value = 0; // the code, count or limit the kind names
    const char* detail = nullptr; // text that lives as long as the run
};

inline outcome done()
{
    return {};
}

inline outcome give_back()
{
    return {verdict::give_back, failure_kind::none, 0, nullptr};
}

inline outcome refused(failure_kind why, std::uint64_t value = 0)
{
    return {verdict::refused, why, value, nullptr};
}

#endif
