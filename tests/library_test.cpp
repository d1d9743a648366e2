// The conversion library called directly, as the program calls it: the
// outcome, the callbacks, nothing printed, and two images converted at
// once on two threads of one process with the bytes each gives alone
// (run under ThreadSanitizer too: the library keeps no global state).
#include "conversion/conversion.h"
#include "fixtures.h"
#include "memory_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// What a conversion reported through its callbacks.
struct reports {
    std::vector<std::string> notes;
    std::size_t bytes_read = 0;
    std::vector<std::string> paths;
};

struct conversion {
    outcome result;
    std::string output;
    reports said;
    std::size_t charged_after = 0;
};

struct image_case {
    const char* name;
    std::string bie;
    image_format format;
    const char* note;
    const char* path;
    bool full_decoder_only = false; // the planes merged by the decoder's collector
};

conversion convert(const image_case& c)
{
    conversion done;
    int input = memory_file(c.bie);
    int output = memory_file("");
    conversion_request request;
    request.format = c.format;
    request.input = input;
    request.input_name = c.name;
    request.output = output;
    request.output_named = true;
    request.full_decoder_only = c.full_decoder_only;
    request.callbacks.context = &done.said;
    request.callbacks.note = [](void* context, const char* text) {
        static_cast<reports*>(context)->notes.emplace_back(text);
    };
    request.callbacks.progress = [](void* context, std::size_t bytes) {
        static_cast<reports*>(context)->bytes_read += bytes;
    };
    request.callbacks.path_taken = [](void* context, const char* line) {
        static_cast<reports*>(context)->paths.emplace_back(line);
    };
    memory_ledger ledger;
    done.result = convert_image(request, ledger);
    done.charged_after = ledger.charged;
    done.output = file_contents(output);
    close(input);
    close(output);
    return done;
}

const std::vector<image_case>& cases()
{
    static const std::vector<image_case> all {
        {"page", encode(to_pbm(test_bitmap(900, 500, 3)), {"-s", "50"}), image_format::pnm,
         "WRITING PBM FILE", "line"},
        {"gray", encode(to_pgm(test_graymap(300, 200, 255, 4))), image_format::png,
         "WRITING PNG FILE", "planes"},
        {"progressive", encode(to_pbm(test_bitmap(640, 480, 5)), {"-d", "2"}), image_format::tiff,
         "WRITING TIFF FILE", "layers"},
        {"gray12", encode(to_pgm(test_graymap(120, 90, 4095, 6))), image_format::tiff,
         "WRITING TIFF FILE", "planes"},
        {"fax", encode(to_pbm(test_bitmap(1728, 300, 7)), {"-T", "-Y", "0xffffffff"}),
         image_format::png, "WRITING PNG FILE", "line"},
        {"gray merged", encode(to_pgm(test_graymap(300, 200, 255, 8))), image_format::pnm,
         "WRITING PGM FILE", "full decoder", true},
    };
    return all;
}

// Each image alone: done, its note and path through the callbacks, the
// whole input counted, nothing left charged, and not a byte printed.
TEST(Library, ConvertsThroughItsCallbacksAndPrintsNothing)
{
    for (const image_case& c : cases()) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        conversion done = convert(c);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(done.result.result, verdict::done) << c.name;
        EXPECT_EQ(done.said.notes, std::vector<std::string> {c.note}) << c.name;
        EXPECT_EQ(done.said.paths, std::vector<std::string> {c.path}) << c.name;
        EXPECT_EQ(done.said.bytes_read, c.bie.size()) << c.name;
        EXPECT_EQ(done.charged_after, 0u) << c.name;
        EXPECT_FALSE(done.output.empty()) << c.name;
    }
    // A failure is an outcome, with nothing in the output and no word.
    image_case cut = cases()[0];
    cut.bie.resize(cut.bie.size() / 2);
    testing::internal::CaptureStderr();
    conversion failed = convert(cut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failed.result.result, verdict::refused);
    EXPECT_EQ(failed.result.why, failure_kind::decoder);
    EXPECT_STREQ(decoder_text(failed.result.value), "Unexpected end of input data stream");
    EXPECT_EQ(failed.output, "");
    EXPECT_TRUE(failed.said.notes.empty());
}

// Two images at once, each on a thread of its own, every pair of the
// cases: the bytes each gives alone.
TEST(Library, TwoImagesAtOnceOnTwoThreads)
{
    std::vector<std::string> alone;
    for (const image_case& c : cases())
        alone.push_back(convert(c).output);
    for (std::size_t a = 0; a < cases().size(); ++a)
        for (std::size_t b = a; b < cases().size(); ++b) {
            conversion first;
            conversion second;
            std::thread one([&] { first = convert(cases()[a]); });
            std::thread two([&] { second = convert(cases()[b]); });
            one.join();
            two.join();
            EXPECT_EQ(first.result.result, verdict::done) << cases()[a].name;
            EXPECT_EQ(second.result.result, verdict::done) << cases()[b].name;
            EXPECT_TRUE(first.output == alone[a]) << cases()[a].name << " beside " << cases()[b].name;
            EXPECT_TRUE(second.output == alone[b]) << cases()[b].name << " beside " << cases()[a].name;
        }
}

}
