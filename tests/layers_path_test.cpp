// The layers path (progressive images of one plane) and the planes path
// on progressive images, against the full decoder's run (the test build
// sending every input that way): the same output, messages and exit
// status, with -x and -y at every layer's size, from a file and a pipe,
// valid or broken; and the path each run took.
#include "decoder_support.h"
#include "fixtures.h"
#include "conversion/header/bih.h"
#include "conversion/library/jbig_kit.h"
#include "same_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string page(unsigned long width, unsigned long height, const std::vector<std::string>& encoder)
{
    return encode(to_pbm(test_bitmap(width, height, static_cast<unsigned>(width + height))), encoder);
}

// The limits that stop the full decoder at each layer, and none.
std::vector<std::vector<std::string>> limits_of(const std::string& bie)
{
    bih header = read_bih(reinterpret_cast<const unsigned char*>(bie.data()));
    std::vector<std::vector<std::string>> runs {{}};
    for (unsigned layer = 0; layer < header.highest_layer; ++layer) {
        unsigned shift = header.highest_layer - layer;
        runs.push_back({"-x", std::to_string(halved(header.width, shift))});
        runs.push_back({"-y", std::to_string(halved(header.height, shift))});
    }
    return runs;
}

std::string joined(const std::string& name, const std::vector<std::string>& arguments)
{
    std::string what = name;
    for (const auto& a : arguments)
        what += " " + a;
    return what;
}

struct encoded_case {
    const char* name;
    std::vector<std::string> encoder;
};

// Every order the full decoder takes with layers, every prediction
// option, stripes of one row, AT moves in the lowest layer: the layers
// path converts each at every layer's size, to PBM, PNG and TIFF.
TEST(layers_path, converts_as_the_full_decoder_at_every_layer)
{
    for (const encoded_case& c : {encoded_case {"3 doublings", {"-d", "3"}},
                                  encoded_case {"no order bits", {"-d", "2", "-o", "0", "-s", "3"}},
                                  encoded_case {"ILEAVE", {"-d", "2", "-o", "2", "-s", "5"}},
                                  encoded_case {"no prediction", {"-d", "2", "-O", "0"}},
                                  encoded_case {"private table", {"-d", "1", "-O", "30"}},
                                  encoded_case {"DPLAST", {"-d", "1", "-O", "31"}},
                                  encoded_case {"two lines, reset", {"-d", "2", "-O", "0x25c", "-s", "2"}},
                                  encoded_case {"AT moves", {"-d", "1", "-m", "16", "-s", "8"}},
                                  encoded_case {"5 doublings", {"-d", "5", "-s", "1"}}}) {
        std::string bie = page(203, 117, c.encoder);
        for (const auto& limits : limits_of(bie)) {
            std::string what = joined(c.name, limits);
            std::string paths = expect_same_run(bie, limits, what);
            // Some one-row stripes the full decoder refuses: given back.
            run_options options;
            options.input = bie;
            bool decodes = run_hooked(limits, options, true).status == 0;
            EXPECT_EQ(paths, decodes ? "layers\n" : "layers gave back\nfull decoder\n") << what;
        }
        expect_same_run(bie, {}, std::string(c.name) + ", from a file", source::file);
        for (const char* format : {"--format=png", "--format=tiff"})
            EXPECT_EQ(expect_same_run(bie, {format, "-x", "101"}, joined(c.name, {format})), "layers\n");
    }
}

// Broken inputs end as the full decoder ends them: cut anywhere, a byte
// changed, bytes after the image (the full decoder reads them as another
// BIE), each as a file and through a pipe.
TEST(layers_path, broken_inputs_end_as_the_full_decoder_ends_them)
{
    const std::string bie = page(150, 90, {"-d", "2", "-s", "4"});
    std::vector<std::pair<std::string, std::string>> cases {
        {"cut in the last layer", bie.substr(0, bie.size() - 20)},
        {"cut in the lowest layer", bie.substr(0, 40)},
        {"header only", bie.substr(0, bih_size)},
        {"a byte after the image", bie + std::string(1, '\0')},
        {"a second copy after it", bie + bie},
    };
    for (std::size_t at : {bie.size() / 3, bie.size() / 2, bie.size() - 5}) {
        std::string changed = bie;
        changed[at] = static_cast<char>(changed[at] ^ 0x21);
        cases.push_back({"byte " + std::to_string(at) + " changed", changed});
    }
    for (const auto& [name, input] : cases)
        for (source from : {source::pipe, source::file})
            for (const auto& limits : std::vector<std::vector<std::string>> {{}, {"-x", "40"}})
                expect_same_run(input, limits, joined(name, limits), from);
    // Stopped at a lower layer, the full decoder reads no further: what
    // comes after is not looked at.
    EXPECT_EQ(expect_same_run(bie + "junk", {"-x", "75"}, "junk after, stopped lower"), "layers\n");
    EXPECT_EQ(expect_same_run(bie.substr(0, bie.size() - 20), {"-x", "75"}, "cut, stopped lower"),
              "layers\n");
}

// A BIE continued by the next (its DL the D before plus one), as the full
// decoder takes such pairs: our decoder converts them, from a file and a
// pipe, to PBM and PNG, and the image before when the limits stop there.
// Of an odd width and height the pair does not continue (neither side of
// the lowest layer doubles to the whole's): refused by both, given back.
TEST(layers_path, continuations_as_the_full_decoder)
{
    struct continued_case {
        const char* name;
        unsigned planes;
        unsigned long width;
        unsigned long height;
        int order;
        std::vector<unsigned> last_layers;
        const char* path;
    };
    for (const continued_case& c :
         {continued_case {"lowest layer, then two", 1, 84, 48, JBG_ILEAVE | JBG_SMID, {0}, "line\n"},
          continued_case {"three pieces", 1, 84, 48, JBG_ILEAVE, {0, 1}, "line\n"},
          continued_case {"planes", 3, 84, 48, JBG_ILEAVE | JBG_SMID, {1}, "planes\n"},
          continued_case {"odd width, height doubled", 1, 83, 48, JBG_ILEAVE | JBG_SMID, {1}, "layers\n"},
          continued_case {"odd width and height", 1, 83, 47, JBG_ILEAVE | JBG_SMID, {0},
                          "line gave back\nfull decoder\n"}}) {
        std::vector<bitmap_image> planes;
        for (unsigned k = 0; k < c.planes; ++k)
            planes.push_back(test_bitmap(c.width, c.height, 5 + k));
        const bytes whole = encode_planes(planes, 2, c.order, JBG_TPDON | JBG_DPON, 3, 0);
        const bytes pair = ::joined(split_layers(whole, c.last_layers));
        const std::string input(pair.begin(), pair.end());
        for (source from : {source::pipe, source::file})
            for (const std::vector<std::string>& arguments :
                 {std::vector<std::string> {}, {"--format=png"}, {"-x", "21"}})
                EXPECT_EQ(expect_same_run(input, arguments, joined(c.name, arguments), from), c.path)
                    << c.name;
    }
}

// Gray images with layers through the planes path, each plane by our
// layer decoder, stopped at each layer's size as well.
TEST(layers_path, planes_of_progressive_images_as_the_full_decoder)
{
    for (const std::vector<std::string>& encoder :
         {std::vector<std::string> {"-d", "2", "-s", "3"}, {"-d", "1", "-o", "2", "-O", "0x1c"},
          {"-d", "3", "-o", "0", "-s", "2"}}) {
        std::string bie = encode(to_pgm(test_graymap(97, 61, 255, 3)), encoder);
        for (auto arguments : limits_of(bie)) {
            std::string what = joined(joined("gray", encoder), arguments);
            EXPECT_EQ(expect_same_run(bie, arguments, what), "planes\n") << what;
            arguments.insert(arguments.end(), {"-p", "6"});
            EXPECT_EQ(expect_same_run(bie, arguments, what + " -p 6"), "planes\n") << what;
        }
    }
}

}
