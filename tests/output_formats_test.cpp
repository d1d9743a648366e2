// PNG and TIFF written by the tool: the format the output's name or
// --format asks for, and every image read back by the libraries' own
// decoders and compared sample for sample with the PBM or PGM the same
// run writes, through each decoding path; failures leave the output empty.
#include "fixtures.h"
#include "image_readers.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

enum class kind { png, tiff };

const char* extension(kind k)
{
    return k == kind::png ? ".png" : ".tif";
}

// The depth a format stores P planes in.
int depth_for(kind k, int planes)
{
    if (planes == 1)
        return 1;
    if (k == kind::png && planes <= 4)
        return planes <= 2 ? 2 : 4;
    return planes <= 8 ? 8 : 16;
}

struct conversion {
    run_result result;
    std::string output;
    std::string paths;
};

conversion convert(const std::string& bie, const std::vector<std::string>& options,
                   const std::string& output_name)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", bie);
    run_options run;
    run.directory = dir;
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"in.jbg", output_name});
    conversion c;
    c.result = run_hooked(arguments, run, false, &c.paths);
    c.output = read_file(dir + "/" + output_name);
    return c;
}

decoded read_back(kind k, const std::string& bytes)
{
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    return k == kind::png ? read_png(data) : read_tiff(data);
}

// The samples the PBM or PGM output holds, as the format stores them:
// bi-level, PNG's black 0 and TIFF's (WhiteIsZero) black 1; gray, the
// sample with its bits repeated to fill the depth.
std::vector<std::uint32_t> expected_samples(kind k, const std::string& pnm, int planes)
{
    std::vector<std::uint32_t> samples;
    if (planes == 1) {
        for (unsigned char pixel : parse_pbm(pnm).pixels)
            samples.push_back(k == kind::png ? 1u - pixel : pixel);
        return samples;
    }
    const int depth = depth_for(k, planes);
    for (std::uint32_t v : parse_pgm(pnm).samples) {
        std::uint64_t stored = 0;
        for (int filled = 0; filled < depth; filled += planes)
            stored = stored << planes | v;
        const int extra = (depth + planes - 1) / planes * planes - depth;
        samples.push_back(static_cast<std::uint32_t>(stored >> extra));
    }
    return samples;
}

struct format_case {
    const char* name;
    std::string bie;
    std::vector<std::string> options;
    int planes; // as written: 1 for a plane chosen with -p
    const char* path;
};

void PrintTo(const format_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string gray(int planes, const std::vector<std::string>& options = {})
{
    return encode(to_pgm(test_graymap(53, 37, (1ul << planes) - 1, static_cast<unsigned>(planes))),
                  options);
}

const std::string& page()
{
    static const std::string bie = encode(to_pbm(test_bitmap(333, 120, 8)), {"-s", "16"});
    return bie;
}

class SameSamples : public testing::TestWithParam<format_case> {};

// The image read back from PNG and from TIFF holds, sample for sample,
// what the PBM or PGM of the same run holds, and the same path made it.
TEST_P(SameSamples, AsThePortableMap)
{
    const format_case& c = GetParam();
    conversion pnm = convert(c.bie, c.options, "out.pnm");
    ASSERT_EQ(pnm.result.status, 0) << pnm.result.err;
    for (kind k : {kind::png, kind::tiff}) {
        conversion written = convert(c.bie, c.options, std::string("out") + extension(k));
        SCOPED_TRACE(extension(k));
        ASSERT_EQ(written.result.status, 0) << written.result.err;
        EXPECT_EQ(written.paths, c.path);
        decoded read = read_back(k, written.output);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.depth, depth_for(k, c.planes));
        EXPECT_TRUE(read.samples == expected_samples(k, pnm.output, c.planes));
        if (k == kind::png) {
            EXPECT_EQ(read.significant_bits, c.planes > 1 && c.planes < read.depth ? c.planes : 0);
        }
    }
}

// The BIE with a NEWLEN marker segment after its first stripe.
std::string with_newlen(std::string bie, std::uint32_t height)
{
    std::string segment = "\xff\x05";
    for (int shift = 24; shift >= 0; shift -= 8)
        segment += static_cast<char>((height >> shift) & 0xff);
    bie.insert(bie.find(std::string("\xff\x02", 2), 20) + 2, segment);
    return bie;
}

INSTANTIATE_TEST_SUITE_P(Images, SameSamples, testing::Values(
    format_case {"Page", page(), {}, 1, "line\n"},
    format_case {"ProgressivePage", encode(to_pbm(test_bitmap(333, 120, 8)), {"-d", "2"}), {}, 1,
                 "layers\n"},
    format_case {"ProgressivePageLimited", encode(to_pbm(test_bitmap(333, 120, 8)), {"-d", "2"}),
                 {"-x", "100"}, 1, "layers\n"},
    // A NEWLEN (of the same height) in a progressive image: ours takes it
    // as the full decoder does.
    format_case {"ProgressiveWithNewlen", with_newlen(encode(to_pbm(test_bitmap(333, 120, 8)),
                                                             {"-d", "2", "-O", "60"}), 120),
                 {}, 1, "layers\n"},
    format_case {"Planes2", gray(2), {}, 2, "planes\n"},
    format_case {"Planes3", gray(3), {}, 3, "planes\n"},
    format_case {"Planes5", gray(5), {}, 5, "planes\n"},
    format_case {"Planes8", gray(8), {}, 8, "planes\n"},
    format_case {"Planes9", gray(9), {}, 9, "planes\n"},
    format_case {"Planes12", gray(12), {}, 12, "planes\n"},
    format_case {"Planes16", gray(16), {}, 16, "planes\n"},
    format_case {"Planes5Binary", gray(5, {"-b"}), {"-b"}, 5, "planes\n"},
    format_case {"OnePlaneOfTwelve", gray(12), {"-p", "4"}, 1, "planes\n"},
    format_case {"ProgressivePlanes", gray(5, {"-d", "1"}), {}, 5, "planes\n"},
    format_case {"PlanesLimited", gray(5, {"-d", "1"}), {"-x", "30"}, 5, "planes\n"},
    format_case {"FaxStreamOfUnknownLength",
                 encode(to_pbm(test_bitmap(1728, 90, 2)), {"-T", "-Y", "0xffffffff"}), {}, 1,
                 "line\n"},
    format_case {"FaxStreamOfUnknownLengthInOneStripe",
                 encode(to_pbm(test_bitmap(1728, 2200, 2)),
                        {"-T", "-Y", "0xffffffff", "-s", "0xffffffff", "-O", "8"}),
                 {}, 1, "line\n"}
), [](const auto& info) { return std::string(info.param.name); });

// What fails leaves the output empty, with the message the PBM run gives.
TEST(Failures, LeaveTheOutputEmpty)
{
    const std::string cut = page().substr(0, page().size() / 2);
    conversion pnm = convert(cut, {}, "out.pnm");
    ASSERT_EQ(pnm.result.status, 1);
    for (kind k : {kind::png, kind::tiff}) {
        conversion written = convert(cut, {}, std::string("out") + extension(k));
        EXPECT_EQ(written.result.status, 1);
        EXPECT_EQ(written.result.err, pnm.result.err);
        EXPECT_EQ(written.output, "");
    }
}

TEST(Failures, AFullDeviceIsAFailedWrite)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", gray(8));
    run_options run;
    run.directory = dir;
    for (const char* format : {"--format=png", "--format=tiff"}) {
        run_result result = run_unjbig({format, "in.jbg", "/dev/full"}, run);
        EXPECT_EQ(result.status, 1) << format;
        EXPECT_NE(result.err.find("error writing output: No space left on device"), std::string::npos)
            << format << ": " << result.err;
    }
}

#ifndef UNJBIG_SANITIZE
// A stream of variable length (one stripe of 12 rows 1048589 wide, whose
// data a NEWLEN of 7 cuts) to TIFF under a data limit that leaves the full
// decoder no room beside the TIFF writer: ours decides alone, and must
// take the NEWLEN below the rows it decoded as the full decoder does, not
// refuse it. The PBM run, which the full decoder's run ends, is the
// reference.
TEST(Failures, NewlenBelowTheDecodedRowsOfAStreamOnlyOursCanHold)
{
    const unsigned char stream[] = {
        0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x0c, 0x00,
        0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x28, 0xdd, 0x7b, 0xf8, 0x2f, 0x2a, 0x51,
        0x45, 0x05, 0xa0, 0xf7, 0x02, 0xff, 0x05, 0x00, 0x00, 0x00, 0x07, 0xff, 0x02};
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", std::string(std::begin(stream), std::end(stream)));
    run_options run;
    run.directory = dir;
    run.data_limit = 16ul << 20;
    std::string pbm_paths;
    std::string tiff_paths;
    run_result pbm = run_hooked({"in.jbg", "out.pbm"}, run, false, &pbm_paths);
    run_result tiff = run_hooked({"in.jbg", "out.tif"}, run, false, &tiff_paths);
    ASSERT_EQ(pbm.status, 0) << pbm.err;
    EXPECT_EQ(tiff.status, 0) << tiff.err;
    EXPECT_EQ(tiff_paths, "line\n");
    decoded written = read_back(kind::tiff, read_file(dir + "/out.tif"));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.height, 7u);
    EXPECT_EQ(written.samples, expected_samples(kind::tiff, read_file(dir + "/out.pbm"), 1));
}
#endif

// The format: --format first, then the output name's extension in any
// letter case; PBM/PGM for any other name and for standard output.
TEST(Choice, FormatFromTheOptionOrTheName)
{
    struct choice {
        std::vector<std::string> options;
        std::string name; // empty: standard output
        const char* magic;
    };
    const std::vector<choice> choices = {
        {{}, "a.png", "\x89PNG"},       {{}, "a.PNG", "\x89PNG"},   {{}, "a.tif", "II*"},
        {{}, "a.TIFF", "II*"},          {{}, "a.tiff", "II*"},      {{}, "a.pbm", "P4\n"},
        {{}, "a.png.pbm", "P4\n"},      {{}, "png", "P4\n"},        {{}, "", "P4\n"},
        {{"--format=png"}, "", "\x89PNG"}, {{"--format=tiff"}, "a.png", "II*"},
        {{"--format=pnm"}, "a.tif", "P4\n"},
    };
    for (const choice& c : choices) {
        std::string dir = scratch_directory();
        write_file(dir + "/in.jbg", page());
        run_options run;
        run.directory = dir;
        std::vector<std::string> arguments = c.options;
        arguments.push_back("in.jbg");
        if (!c.name.empty())
            arguments.push_back(c.name);
        run_result result = run_unjbig(arguments, run);
        std::string bytes = c.name.empty() ? result.out : read_file(dir + "/" + c.name);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(bytes.substr(0, std::string(c.magic).size()), c.magic) << c.name;
    }
}

// --plain with PNG or TIFF, or a format the tool does not write, is a
// usage error found before any file is touched.
TEST(Choice, UsageErrorsTouchNoFile)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", page());
    for (const char* name : {"keep.png", "keep.tif"})
        write_file(dir + "/" + name, "kept");
    run_options run;
    run.directory = dir;
    const std::vector<std::vector<std::string>> lines = {
        {"--plain", "in.jbg", "keep.png"},
        {"--plain", "in.jbg", "keep.tif"},
        {"--plain", "--format=png", "in.jbg"},
        {"--format=jpeg", "in.jbg", "keep.png"},
        {"--format=", "in.jbg", "keep.tif"},
    };
    for (const auto& arguments : lines) {
        run_result result = run_unjbig(arguments, run);
        EXPECT_EQ(result.status, 1) << arguments[0];
        EXPECT_EQ(result.err, "unjbig:  See man page for details.") << arguments[0];
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(read_file(dir + "/keep.png"), "kept");
    EXPECT_EQ(read_file(dir + "/keep.tif"), "kept");
}

}
