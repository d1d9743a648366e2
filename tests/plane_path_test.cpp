// The split run against the full decoder's run (unjbig-reference, the same
// tool without the split): for images of 2 to 16 planes in every order,
// with layers, stripes, AT moves, comments and private DP tables, valid or
// broken, the same output, messages and exit status. The split run is
// also called here directly, to show that it took the valid images itself
// and left the broken ones to the full decoder.
#include "converter.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const auto* as_bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

enum class source { pipe, file };

// Both tools on the same input and arguments: everything they show alike.
// A file is read again when the split gives it back, a pipe replayed.
void expect_same_run(const std::string& input, const std::vector<std::string>& arguments,
                     const std::string& what, source from = source::pipe,
                     run_options options = {})
{
    std::vector<std::string> argv {"unjbig"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (from == source::pipe) {
        options.input = input;
    } else {
        std::string path = scratch_directory() + "/in.jbg";
        write_file(path, input);
        argv.push_back(path);
    }
    run_result split = run_program(UNJBIG_PATH, argv, options);
    run_result reference = run_program(UNJBIG_REFERENCE_PATH, argv, options);
    EXPECT_EQ(split.status, reference.status) << what;
    EXPECT_EQ(split.err, reference.err) << what;
    EXPECT_TRUE(split.out == reference.out) << what << ": outputs differ";
}

// The split run alone, in this process: its output, or nothing when it
// gave the input back.
struct split_outcome {
    bool taken = false;
    std::string out;
};

split_outcome run_split(const std::string& input, int selected_plane, int use_gray_code)
{
    std::string path = scratch_directory() + "/out.pnm";
    run_settings settings;
    settings.output = std::fopen(path.c_str(), "wb");
    settings.selected_plane = selected_plane;
    settings.use_gray_code = use_gray_code;
    split_outcome outcome;
    outcome.taken = convert_planes_apart(settings, as_bytes(input), input.size());
    if (!outcome.taken)
        std::fclose(settings.output);
    outcome.out = read_file(path);
    return outcome;
}

std::string gray_bie(int planes, const std::vector<std::string>& encoder,
                     unsigned long width = 61, unsigned long height = 47, unsigned seed = 1)
{
    return encode(to_pgm(test_graymap(width, height, (1UL << planes) - 1, seed)), encoder);
}

// A COMMENT segment before each of the given stripes, holding bytes that
// would end a stripe were they not in a comment.
std::string with_comments(const std::string& bie, std::vector<std::size_t> before)
{
    bie_layout layout = walk_bie(as_bytes(bie), bie.size());
    std::string result = bie;
    const std::string body = std::string("\xff\x02\xff\x03\x00", 5);
    const std::string comment = std::string("\xff\x07\x00\x00\x00\x05", 6) + body;
    for (auto i = before.rbegin(); i != before.rend(); ++i)
        result.insert(layout.entities.at(*i).data.offset, comment);
    return result;
}

struct identity_case {
    std::string name;
    std::string bie;
};

// Each image through both tools as PGM (Gray code and -b) and as each
// plane alone with -p, and through the split run directly.
void expect_identity(const identity_case& c)
{
    const int planes = static_cast<unsigned char>(c.bie[2]);
    ASSERT_TRUE(walk_bie(as_bytes(c.bie), c.bie.size()).usable) << c.name;
    struct tool_case {
        std::vector<std::string> arguments;
        int plane, gray_code;
    };
    expect_same_run(c.bie, {}, c.name + ", from a file", source::file);
    std::vector<tool_case> runs {{{}, -1, 1}, {{"-b"}, -1, 0}};
    for (int p : {0, planes / 2, planes - 1})
        runs.push_back({{"-p", std::to_string(p)}, p, 1});
    for (const auto& run : runs) {
        std::string what = c.name;
        for (const auto& a : run.arguments)
            what += " " + a;
        expect_same_run(c.bie, run.arguments, what);
        // What the full decoder cannot decode (it implements neither SEQ
        // nor HITOLO over several layers) the split must give back.
        run_options options;
        options.input = c.bie;
        std::vector<std::string> argv {"unjbig"};
        argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
        run_result reference = run_program(UNJBIG_REFERENCE_PATH, argv, options);
        split_outcome split = run_split(c.bie, run.plane, run.gray_code);
        EXPECT_EQ(split.taken, reference.status == 0) << what;
        if (split.taken) {
            EXPECT_TRUE(split.out == reference.out) << what << ": the split run's output differs";
        }
    }
}

TEST(plane_path, converts_every_plane_count_as_the_full_decoder)
{
    for (int planes : {2, 3, 8, 12, 16})
        expect_identity({std::to_string(planes) + " planes", gray_bie(planes, {"-s", "8"})});
}

TEST(plane_path, converts_every_order_layers_and_stripes_as_the_full_decoder)
{
    for (int order = 0; order < 16; ++order) {
        bool smid = order & 1, ileave = order & 2, seq = order & 4;
        if (smid && ileave == seq)
            continue;
        for (int layers : {0, 1, 2})
            expect_identity({"order " + std::to_string(order) + ", " +
                                 std::to_string(layers + 1) + " layers",
                             gray_bie(3, {"-o", std::to_string(order), "-d",
                                          std::to_string(layers), "-s", "3"})});
    }
}

TEST(plane_path, converts_at_moves_comments_and_dp_tables_as_the_full_decoder)
{
    // Columns of period 11 with some noise: the encoder moves the AT pixel.
    gray_image columns {300, 96, 15, {}};
    std::uint32_t noise = 2;
    for (unsigned long i = 0; i < columns.width * columns.height; ++i) {
        noise = noise * 1664525u + 1013904223u;
        std::uint32_t value = i % columns.width % 11 < 5 ? 15 : 0;
        columns.samples.push_back((noise >> 24) < 12 ? value ^ (noise >> 8 & 15) : value);
    }
    std::string moved = encode(to_pgm(columns), {"-m", "16", "-s", "16"});
    ASSERT_FALSE(walk_bie(as_bytes(moved), moved.size()).at_moves.empty())
        << "the encoder made no AT moves: the case tests nothing";
    expect_identity({"AT moves", moved});
    std::string striped = gray_bie(3, {"-s", "8"});
    expect_identity({"comments", with_comments(striped, {0, 1, 5})});
    expect_identity({"private DP table", gray_bie(3, {"-O", "6", "-d", "1", "-s", "8"})});
    expect_identity({"DPLAST", gray_bie(3, {"-O", "7", "-s", "8"})});
    expect_identity({"no typical prediction, VLENGTH", gray_bie(2, {"-O", "32", "-s", "8"})});
}

// Broken inputs end exactly as the full decoder ends them; the split run
// gives back those it cannot tell apart from a valid image.
TEST(plane_path, broken_inputs_end_as_the_full_decoder_ends_them)
{
    const std::string bie = gray_bie(3, {"-s", "8", "-d", "1"});
    bie_layout layout = walk_bie(as_bytes(bie), bie.size());
    struct broken {
        std::string name;
        std::string input;
        bool given_back;
    };
    std::vector<broken> cases {
        {"cut inside the last stripe", bie.substr(0, bie.size() - 3), true},
        {"cut in half", bie.substr(0, bie.size() / 2), true},
        {"header alone", bie.substr(0, header_size), true},
        {"a byte after the end", bie + std::string(1, '\0'), true},
        {"the image twice", bie + bie, true},
        {"an ATMOVE after the end", bie + std::string("\xff\x06\0\0\0\0\0\0", 8), true},
    };
    // A byte of each plane's data changed: the decoder may or may not see
    // it, but both runs must decode the same.
    for (int plane = 0; plane < 3; ++plane) {
        for (std::size_t i = 0; i < layout.entities.size(); ++i) {
            const auto& entity = layout.entities[i];
            if (plane_of_entity(as_bytes(bie), i) != plane || entity.data.length < 6)
                continue;
            std::string flipped = bie;
            flipped[entity.data.offset + entity.data.length / 2] ^= 0x21;
            cases.push_back({"plane " + std::to_string(plane) + " changed", flipped, false});
            break;
        }
    }
    for (const auto& c : cases) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string> {}, {"-b"}, {"-p", "2"}})
            expect_same_run(c.input, arguments, c.name);
        expect_same_run(c.input, {}, c.name + ", from a file", source::file);
        if (c.given_back) {
            EXPECT_FALSE(run_split(c.input, -1, 1).taken) << c.name;
        }
    }
}

}

namespace {

// Under an address-space limit the split takes a file only when the input
// and its threads fit beside what the full decoder's run needs, judged
// before the file is read: at every limit the outcome is that run's.
TEST(plane_path, memory_limits_end_as_the_full_decoder_ends_them)
{
#ifdef UNJBIG_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
#endif
    const std::string bie = gray_bie(8, {}, 700, 700, 5);
    for (unsigned long mib = 3; mib <= 16; ++mib) {
        run_options options;
        options.address_limit = mib << 20;
        expect_same_run(bie, {}, std::to_string(mib) + " MiB", source::file, options);
    }
}

}
