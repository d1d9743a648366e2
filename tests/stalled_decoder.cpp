// Preloaded in front of libjbig by a test: decoders (the full one and the
// line decoder) that ask for more input but never take any, which must not
// make the tool spin forever.
#include "library/jbig_kit.h"

#include <cstddef>

extern "C" int jbg_dec_in(jbg_dec_state*, unsigned char*, std::size_t,
                          std::size_t* consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    return JBG_EAGAIN;
}

extern "C" int jbg85_dec_in(jbg85_dec_state*, unsigned char*, std::size_t,
                            std::size_t* consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    return JBG_EAGAIN;
}
