// The least a converter must do with an image: hand the file to the decoder
// in 8192-byte blocks and write the plane. The smallest address-space limit
// under which this runs is the measure for the tool's own footprint.
#include "conversion/library/jbig_kit.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr)
        return 1;
    jbg_dec_state state;
    jbg_dec_init(&state);
    static unsigned char block[8192];
    int result = JBG_EAGAIN;
    std::size_t count;
    while ((result == JBG_EAGAIN || result == JBG_EOK) &&
           (count = std::fread(block, 1, sizeof block, in)) > 0) {
        std::size_t consumed = 0;
        result = jbg_dec_in(&state, block, count, &consumed);
    }
    if (result != JBG_EOK)
        return 1;
    std::fwrite(jbg_dec_getimage(&state, 0), 1, jbg_dec_getsize(&state), out);
    jbg_dec_free(&state);
    return std::fclose(out) == 0 ? 0 : 1;
}
