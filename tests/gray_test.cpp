// Multi-plane images written as PGM: planes merged as a Gray code or as
// plain binary, 8- and 16-bit samples, single planes with -p, images of
// more planes than a PGM holds, and a merged image that does not fit.
#include "fixtures.h"
#include "conversion/library/jbig_kit.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string gray_note = "unjbig: WRITING PGM FILE\n";
const std::string bitmap_note = "unjbig: WRITING PBM FILE\n";

std::uint32_t gray_code_of(std::uint32_t value)
{
    return value ^ (value >> 1);
}

std::uint32_t value_of_gray_code(std::uint32_t code)
{
    std::uint32_t value = 0;
    for (; code != 0; code >>= 1)
        value ^= code;
    return value;
}

unsigned long maxval_for(int planes)
{
    return (1UL << planes) - 1;
}

gray_image mapped(gray_image image, std::uint32_t (*map)(std::uint32_t))
{
    for (auto& sample : image.samples)
        sample = map(sample);
    return image;
}

// Plane 0 holds the most significant bit of what the encoder stored.
bitmap_image plane_of(const gray_image& stored, int planes, int plane)
{
    bitmap_image bits {stored.width, stored.height,
                       std::vector<unsigned char>(stored.samples.size())};
    for (std::size_t i = 0; i < stored.samples.size(); ++i)
        bits.pixels[i] = (stored.samples[i] >> (planes - 1 - plane)) & 1;
    return bits;
}

std::string pgm_header(unsigned long width, unsigned long height,
                       unsigned long maxval)
{
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) +
           "\n" + std::to_string(maxval) + "\n";
}

enum class coding { gray, binary };

struct merge_case {
    int planes;
    coding encoded; // how the fixture encoder split the values into planes
    coding read;    // how unjbig merges them back (-b for binary)
};

std::ostream& operator<<(std::ostream& out, const merge_case& c)
{
    auto name = [](coding k) { return k == coding::gray ? "gray" : "binary"; };
    return out << c.planes << " planes, " << name(c.encoded) << " read as "
               << name(c.read);
}

class merged_planes : public testing::TestWithParam<merge_case> {};

// The width is not a multiple of 8, so the decoder's plane rows carry
// padding bits that must not reach the samples.
TEST_P(merged_planes, give_the_values_the_planes_code)
{
    const merge_case c = GetParam();
    const gray_image original = test_graymap(37, 23, maxval_for(c.planes), 7);
    std::vector<std::string> encode_options;
    if (c.encoded == coding::binary)
        encode_options.push_back("-b");
    run_options run;
    run.input = encode(to_pgm(original), encode_options);
    std::vector<std::string> arguments;
    if (c.read == coding::binary)
        arguments.push_back("-b");

    run_result result = run_unjbig(arguments, run);

    gray_image expected = original;
    if (c.encoded == coding::gray && c.read == coding::binary)
        expected = mapped(original, gray_code_of);
    if (c.encoded == coding::binary && c.read == coding::gray)
        expected = mapped(original, value_of_gray_code);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, gray_note);
    const std::string header = pgm_header(37, 23, expected.maxval);
    EXPECT_EQ(result.out.substr(0, header.size()), header);
    EXPECT_EQ(parse_pgm(result.out), expected);
}

INSTANTIATE_TEST_SUITE_P(
    plane_counts, merged_planes,
    testing::Values(merge_case {2, coding::gray, coding::gray},
                    merge_case {2, coding::binary, coding::binary},
                    merge_case {3, coding::gray, coding::gray},
                    merge_case {3, coding::binary, coding::binary},
                    merge_case {4, coding::gray, coding::gray},
                    merge_case {4, coding::binary, coding::binary},
                    merge_case {8, coding::gray, coding::gray},
                    merge_case {8, coding::binary, coding::binary},
                    // Two bytes per pixel: the sample spans both.
                    merge_case {12, coding::gray, coding::gray},
                    merge_case {12, coding::binary, coding::binary},
                    merge_case {16, coding::gray, coding::gray},
                    merge_case {16, coding::binary, coding::binary},
                    // The mode changes the values, and only through the
                    // decoder's merge.
                    merge_case {3, coding::gray, coding::binary},
                    merge_case {8, coding::binary, coding::gray},
                    merge_case {12, coding::gray, coding::binary},
                    merge_case {16, coding::binary, coding::gray}));

// Every plane alone, as PBM; one past the last is refused.
TEST(gray_planes, p_writes_one_plane_alone)
{
    for (int planes : {3, 12}) {
        SCOPED_TRACE(std::to_string(planes) + " planes");
        const gray_image original = test_graymap(21, 9, maxval_for(planes), 3);
        run_options run;
        run.input = encode(to_pgm(original));
        const gray_image stored = mapped(original, gray_code_of);
        for (int plane = 0; plane < planes; ++plane) {
            run_result result = run_unjbig({"-p", std::to_string(plane)}, run);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, bitmap_note);
            EXPECT_EQ(parse_pbm(result.out), plane_of(stored, planes, plane))
                << "plane " << plane;
        }
        run_result beyond = run_unjbig({"-p", std::to_string(planes)}, run);
        EXPECT_EQ(beyond.status, 1);
        EXPECT_EQ(beyond.err, "unjbig: Image has only " +
                                  std::to_string(planes) + " planes!\n");
        EXPECT_EQ(beyond.out, "");
    }
}

// With -x the decoder stops at a lower resolution; the merged image must
// follow the size it reports, plane by plane as -p gives them.
TEST(gray_planes, reduced_resolution_merges_the_reduced_planes)
{
    const int planes = 4;
    const gray_image original = test_graymap(64, 48, maxval_for(planes), 5);
    run_options run;
    run.input = encode(to_pgm(original), {"-d", "2"});

    run_result result = run_unjbig({"-x", "16"}, run);

    gray_image expected {16, 12, maxval_for(planes),
                         std::vector<std::uint32_t>(16 * 12)};
    for (int plane = 0; plane < planes; ++plane) {
        run_result one = run_unjbig({"-x", "16", "-p", std::to_string(plane)}, run);
        ASSERT_EQ(one.status, 0) << one.err;
        bitmap_image bits = parse_pbm(one.out);
        ASSERT_EQ(bits.pixels.size(), expected.samples.size());
        for (std::size_t i = 0; i < bits.pixels.size(); ++i)
            expected.samples[i] = expected.samples[i] << 1 | bits.pixels[i];
    }
    expected = mapped(expected, value_of_gray_code);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(parse_pgm(result.out), expected);
}

// 16 planes from a PGM plus one from a PBM.
TEST(gray_planes, more_than_sixteen_planes_are_refused_but_p_works)
{
    const std::string dir = scratch_directory();
    const gray_image gray = test_graymap(19, 11, 65535, 2);
    const bitmap_image extra = test_bitmap(19, 11, 4);
    write_file(dir + "/extra.pbm", to_pbm(extra));
    write_file(dir + "/in.jbg", encode(to_pgm(gray), {"-A", dir + "/extra.pbm"}));
    run_options run;
    run.directory = dir;
    const std::string refusal = "unjbig: Image has 17 planes; PGM holds at "
                                "most 16. Use -p to extract one plane.\n";

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string> {"in.jbg", "out.pgm"},
          std::vector<std::string> {"-b", "in.jbg", "out.pgm"}}) {
        run_result result = run_unjbig(arguments, run);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, refusal);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(file_exists(dir + "/out.pgm"));
        EXPECT_EQ(read_file(dir + "/out.pgm"), "");
    }
    run_result to_stdout = run_unjbig({"in.jbg"}, run);
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.err, refusal);
    EXPECT_EQ(to_stdout.out, "");

    run_result last = run_unjbig({"-p", "16", "in.jbg"}, run);
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(parse_pbm(last.out), extra);
    run_result first = run_unjbig({"-p", "0", "in.jbg"}, run);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(parse_pbm(first.out), plane_of(mapped(gray, gray_code_of), 16, 0));
    run_result beyond = run_unjbig({"-p", "17", "in.jbg"}, run);
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.err, "unjbig: Image has only 17 planes!\n");
}

// Under a tightening address-space limit the tool either writes the whole
// image or refuses cleanly, up front or in the gray writer after its note,
// and never with output written.
TEST(gray_planes, merged_image_that_does_not_fit_is_refused_cleanly)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit here";
    const std::string dir = scratch_directory();
    const gray_image image = test_graymap(1500, 1500, 255, 9);
    write_file(dir + "/in.jbg", encode(to_pgm(image)));
    const std::string problem = std::string("unjbig: Problem with input file 'in.jbg': ") +
                                jbg_strerror(JBG_ENOMEM) + "\n";

    auto run_under = [&](unsigned long mib) {
        run_options run;
        run.directory = dir;
        run.address_limit = mib << 20;
        run_result result = run_unjbig({"in.jbg", "out.pgm"}, run);
        std::string written = read_file(dir + "/out.pgm");
        if (result.status == 0) {
            EXPECT_EQ(parse_pgm(written), image) << mib << " MiB";
        } else {
            EXPECT_EQ(result.status, 1) << mib << " MiB: " << result.err;
            EXPECT_TRUE(result.err == problem || result.err == gray_note + problem)
                << mib << " MiB: " << result.err;
            EXPECT_EQ(written, "") << mib << " MiB";
        }
        return result;
    };
    // 4 MiB cannot hold the decoded planes and the merged image (some
    // 5 MB together); 128 MiB holds them easily.
    unsigned long fails = 4, works = 128;
    ASSERT_NE(run_under(fails).status, 0);
    ASSERT_EQ(run_under(works).status, 0);
    while (works - fails > 1) {
        unsigned long middle = (fails + works) / 2;
        (run_under(middle).status == 0 ? works : fails) = middle;
    }
    // Just below the smallest limit that works the refusal is still clean.
    EXPECT_NE(run_under(fails).status, 0);
}

}
