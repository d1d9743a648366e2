// Preloaded in front of libjbig by a test: a decoder that ends the process
// with abort() at its first call, having asked for no memory. The tool's
// net for failed allocations must not take that for a lack of memory.
#include "conversion/library/jbig_kit.h"

#include <cstddef>
#include <cstdlib>

extern "C" int jbg_dec_in(jbg_dec_state*, unsigned char*, std::size_t, std::size_t*)
{
    std::abort();
}
