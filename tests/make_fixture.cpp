// Test fixture encoder: turns a binary PBM (P4) or PGM (P5) into a JBIG BIE
// with libjbig's encoder, under the options a test wants to exercise.
//
//   make_fixture [options] [in.pnm [out.jbg]]
//     -s L0      lines per stripe at the lowest resolution
//     -d D       number of resolution doublings (progressive layers)
//     -o ORDER   order flags (HITOLO 8, SEQ 4, ILEAVE 2, SMID 1)
//     -O OPTS    option flags (LRLTWO 64, VLENGTH 32, TPDON 16, TPBON 8,
//                DPON 4, DPPRIV 2, DPLAST 1); default TPDON|TPBON|DPON
//     -m MX      largest AT move (0 keeps the template fixed)
//     -b         split gray values into planes as plain binary, not Gray code
//     -P N       encode only the N most significant planes of a PGM
//     -A in.pbm  append a binary PBM of the same size as one more plane,
//                after the encoded ones (repeatable): images of more
//                planes than a PGM can give
//     -L DL      with -d: write two BIEs one after the other, layers 0 to
//                DL - 1, then DL to D, the second continuing the first
//     -T         encode with the line encoder for single-layer bi-level
//                images (fax streams); takes -s, -m and the LRLTWO,
//                VLENGTH and TPBON bits of -O
//     -Y HEIGHT  with -T: announce this height in the header (sets
//                VLENGTH) and give the real one in a NEWLEN marker after
//                the last row, as a fax machine that did not know the page
//                length does (0xffffffff for unknown)
#include "conversion/library/jbig_kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "make_fixture: %s\n", message.c_str());
    std::exit(2);
}

int read_number(std::FILE* in)
{
    int c = std::fgetc(in);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') {
        if (c == '#')
            while (c != '\n' && c != EOF)
                c = std::fgetc(in);
        c = std::fgetc(in);
    }
    if (c < '0' || c > '9')
        fail("bad number in the input header");
    long value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 1L << 30)
            fail("number too large in the input header");
        c = std::fgetc(in);
    }
    return static_cast<int>(value);
}

void write_out(unsigned char* start, std::size_t len, void* file)
{
    if (std::fwrite(start, 1, len, static_cast<std::FILE*>(file)) != len)
        fail("write failed");
}

// The line encoder wants each row with the two above it (zero rows above
// the first); the real height goes out in NEWLEN once the last row is in.
void encode_lines(std::vector<unsigned char>& bitmap, unsigned long width,
                  unsigned long height, unsigned long announced_height,
                  int options, unsigned long l0, int mx, std::FILE* out)
{
    std::size_t stride = (width + 7) / 8;
    std::vector<unsigned char> blank(stride);
    jbg85_enc_state state;
    jbg85_enc_init(&state, width, announced_height, write_out, out);
    jbg85_enc_options(&state, options & (JBG_LRLTWO | JBG_VLENGTH | JBG_TPBON),
                      l0 != 0 ? l0 : 128, mx);
    for (unsigned long y = 0; y < height; ++y) {
        if (y + 1 == height && announced_height != height)
            jbg85_enc_newlen(&state, height);
        jbg85_enc_lineout(&state, bitmap.data() + y * stride,
                          y >= 1 ? bitmap.data() + (y - 1) * stride : blank.data(),
                          y >= 2 ? bitmap.data() + (y - 2) * stride : blank.data());
    }
}

}

int main(int argc, char** argv)
{
    unsigned long l0 = 0;
    int layers = 0;
    int order = JBG_ILEAVE | JBG_SMID;
    int options = JBG_TPDON | JBG_TPBON | JBG_DPON;
    int mx = 0;
    bool gray_code = true;
    int encode_planes = -1;
    int split_layer = 0;
    bool line_encoder = false;
    unsigned long announced_height = 0;
    bool announce = false;
    std::vector<const char*> files;
    std::vector<const char*> appended;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> long {
            if (i + 1 >= argc)
                fail("option " + arg + " needs a value");
            return std::strtol(argv[++i], nullptr, 0);
        };
        if (arg == "-s")
            l0 = static_cast<unsigned long>(value());
        else if (arg == "-d")
            layers = static_cast<int>(value());
        else if (arg == "-o")
            order = static_cast<int>(value());
        else if (arg == "-O")
            options = static_cast<int>(value());
        else if (arg == "-m")
            mx = static_cast<int>(value());
        else if (arg == "-b")
            gray_code = false;
        else if (arg == "-P")
            encode_planes = static_cast<int>(value());
        else if (arg == "-L")
            split_layer = static_cast<int>(value());
        else if (arg == "-T")
            line_encoder = true;
        else if (arg == "-Y") {
            announced_height = static_cast<unsigned long>(value());
            announce = true;
        } else if (arg == "-A" && i + 1 < argc)
            appended.push_back(argv[++i]);
        else if (arg.size() > 1 && arg[0] == '-')
            fail("unknown option " + arg);
        else
            files.push_back(argv[i]);
    }
    std::FILE* in = files.size() > 0 ? std::fopen(files[0], "rb") : stdin;
    std::FILE* out = files.size() > 1 ? std::fopen(files[1], "wb") : stdout;
    if (in == nullptr || out == nullptr)
        fail("cannot open a file");

    if (std::fgetc(in) != 'P')
        fail("input is not a binary PBM or PGM");
    int kind = std::fgetc(in);
    if (kind != '4' && kind != '5')
        fail("input is not a binary PBM or PGM");
    unsigned long width = static_cast<unsigned long>(read_number(in));
    unsigned long height = static_cast<unsigned long>(read_number(in));
    int maxval = kind == '5' ? read_number(in) : 1;
    if (maxval < 1 || maxval > 65535)
        fail("maxval out of range");
    int planes = 0;
    while ((1L << planes) - 1 < maxval)
        ++planes;
    if (encode_planes < 0 || encode_planes > planes)
        encode_planes = planes;

    std::size_t stride = (width + 7) / 8;
    std::vector<std::vector<unsigned char>> bitmaps(
        static_cast<std::size_t>(planes), std::vector<unsigned char>(stride * height));
    if (kind == '4') {
        if (std::fread(bitmaps[0].data(), 1, bitmaps[0].size(), in) != bitmaps[0].size())
            fail("input image data is truncated");
    } else {
        std::size_t bytes_per_sample = maxval > 255 ? 2 : 1;
        std::vector<unsigned char> samples(width * height * bytes_per_sample);
        if (std::fread(samples.data(), 1, samples.size(), in) != samples.size())
            fail("input image data is truncated");
        std::vector<unsigned char*> dest;
        for (auto& plane : bitmaps)
            dest.push_back(plane.data());
        // jbg_split_planes reads ceil(planes / 8) bytes per pixel, most
        // significant byte first, as a PGM holds them.
        jbg_split_planes(width, height, planes, encode_planes, samples.data(),
                         dest.data(), gray_code ? 1 : 0);
    }

    for (const char* name : appended) {
        std::FILE* extra = std::fopen(name, "rb");
        if (extra == nullptr || std::fgetc(extra) != 'P' || std::fgetc(extra) != '4')
            fail(std::string("-A needs a binary PBM: ") + name);
        unsigned long extra_width = static_cast<unsigned long>(read_number(extra));
        unsigned long extra_height = static_cast<unsigned long>(read_number(extra));
        if (extra_width != width || extra_height != height)
            fail(std::string("-A image differs in size: ") + name);
        std::vector<unsigned char> plane(stride * height);
        if (std::fread(plane.data(), 1, plane.size(), extra) != plane.size())
            fail(std::string("-A image data is truncated: ") + name);
        std::fclose(extra);
        bitmaps.push_back(std::move(plane));
    }

    if (line_encoder) {
        if (kind != '4' || !appended.empty())
            fail("-T encodes one bi-level image");
        if (announce)
            options |= JBG_VLENGTH;
        encode_lines(bitmaps[0], width, height, announce ? announced_height : height,
                     options, l0, mx, out);
        if (std::fclose(out) != 0)
            fail("write failed");
        return 0;
    }

    std::vector<unsigned char*> plane_pointers;
    for (int p = 0; p < encode_planes; ++p)
        plane_pointers.push_back(bitmaps[static_cast<std::size_t>(p)].data());
    for (std::size_t p = static_cast<std::size_t>(planes); p < bitmaps.size(); ++p)
        plane_pointers.push_back(bitmaps[p].data());
    if (plane_pointers.size() > 255)
        fail("a BIE holds at most 255 planes");
    // One BIE for all layers, or two that split them at split_layer.
    std::vector<std::pair<int, int>> ranges {{0, layers}};
    if (split_layer > 0 && split_layer <= layers)
        ranges = {{0, split_layer - 1}, {split_layer, layers}};
    for (auto [lowest, highest] : ranges) {
        jbg_enc_state state;
        jbg_enc_init(&state, width, height, static_cast<int>(plane_pointers.size()),
                     plane_pointers.data(), write_out, out);
        if (layers > 0)
            jbg_enc_layers(&state, layers);
        jbg_enc_options(&state, order, options, l0, mx, 0);
        if (ranges.size() > 1)
            jbg_enc_lrange(&state, lowest, highest);
        jbg_enc_out(&state);
        jbg_enc_free(&state);
    }
    if (std::fclose(out) != 0)
        fail("write failed");
    return 0;
}
