// Debian's libjbig carries no coverage instrumentation, so on its own the
// fuzzer would see nothing of how far the decoder got. Linked with
// --wrap=jbg_dec_in, this turns the decoder's visible state after every call
// into edges of its own: one instrumented branch per feature and value.
// Built at -O0 so that no branch is merged away.
#include "conversion/library/jbig_kit.h"

#include <bit>
#include <cstddef>

namespace {

// An edge for each value below count: reaching mark<f, k> means v >= k,
// taking its branch means v == k.
template <int feature, unsigned value, unsigned count>
[[gnu::noinline]] void mark(unsigned v)
{
    if (v == value) {
        asm volatile("");
        return;
    }
    if constexpr (value + 1 < count)
        mark<feature, value + 1, count>(v);
}

unsigned clamp(unsigned long v, unsigned top)
{
    return v < top ? static_cast<unsigned>(v) : top;
}

// Orders of magnitude, so that progress through long images stays a
// handful of edges.
unsigned magnitude(unsigned long v, unsigned top)
{
    return clamp(static_cast<unsigned>(std::bit_width(v)), top);
}

void note_decoder_state(const jbg_dec_state* s, int result)
{
    unsigned code = static_cast<unsigned>(result);
    mark<0, 0, 144>(clamp(code >> 4, 8) * 16 + (code & 15));
    // The rest of the state is set up only once the header is in.
    if (s->bie_len < 20) {
        mark<1, 0, 20>(clamp(s->bie_len, 19));
        return;
    }
    mark<2, 0, 64>(clamp(static_cast<unsigned>(s->d), 7) * 8 +
                   clamp(static_cast<unsigned>(s->dl), 7));
    mark<3, 0, 9>(clamp(static_cast<unsigned>(s->planes), 8));
    mark<4, 0, 128>(static_cast<unsigned>(s->options) & 0x7f);
    mark<5, 0, 16>(static_cast<unsigned>(s->order) & 0x0f);
    mark<6, 0, 64>(clamp(s->ii[1], 7) * 8 + clamp(s->ii[2], 7));
    mark<7, 0, 64>(magnitude(s->ii[0], 15) * 4 +
                   clamp(static_cast<unsigned>(s->at_moves), 3));
    mark<8, 0, 16>(magnitude(s->i, 15));
    mark<9, 0, 16>(magnitude(s->x, 15));
    mark<10, 0, 8>((s->pseudo != 0 ? 1u : 0u) | (s->comment_skip != 0 ? 2u : 0u) |
                   (s->buf_len != 0 ? 4u : 0u));
}

}

extern "C" int __real_jbg_dec_in(jbg_dec_state* s, unsigned char* data,
                                 std::size_t len, std::size_t* cnt);

extern "C" int __wrap_jbg_dec_in(jbg_dec_state* s, unsigned char* data,
                                 std::size_t len, std::size_t* cnt)
{
    int result = __real_jbg_dec_in(s, data, len, cnt);
    note_decoder_state(s, result);
    return result;
}
