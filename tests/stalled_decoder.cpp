// Preloaded in front of libjbig by a test: a full decoder that asks for
// more input but never takes any, which must not make the tool spin
// forever.
#include "conversion/library/jbig_kit.h"

#include <cstddef>

extern "C" int jbg_dec_in(jbg_dec_state*, unsigned char*, std::size_t,
                          std::size_t* consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    return JBG_EAGAIN;
}
