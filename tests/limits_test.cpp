// The tool under tight limits of the stack, the data segment and the
// address space. Every run converts its image or is refused with a
// message -- never ended by a signal, nor by the C++ runtime's terminate
// -- and memory stays monotonic: a run that converts under a limit
// converts, with the same bytes, under every limit above it. The stack a
// conversion takes is measured for every kind of run and held to what
// the tool keeps for it.
#include "cli/stack.h"
#include "conversion/workers/workers.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

const std::string memory_refusal = "Not enough memory available\n";

struct input_kind {
    const char* name;
    std::string bie;
    bool gray = false;
};

const std::vector<input_kind>& inputs()
{
    static const std::vector<input_kind> kinds {
        {"Page", encode(to_pbm(test_bitmap(700, 400, 3)), {"-s", "32"})},
        {"Gray", encode(to_pgm(test_graymap(300, 200, 255, 2))), true},
        {"Progressive", encode(to_pbm(test_bitmap(600, 400, 4)), {"-d", "2"})},
        {"UnknownLength", encode(to_pbm(test_bitmap(1728, 200, 5)), {"-T", "-Y", "0xffffffff"})},
    };
    return kinds;
}

enum class route { file, pipe };

struct run_case {
    const input_kind* input;
    const char* extension; // ".pnm" for PBM/PGM
    route how;
};

std::string describe(const run_case& c)
{
    return std::string(c.input->name) + " to " + c.extension +
           (c.how == route::file ? " (file)" : " (pipe)");
}

// One run of the case; output is the output file, or standard output.
run_result run(const run_case& c, run_options options, std::string& output,
               const std::vector<std::string>& extra = {}, bool hooked = false)
{
    std::string dir = scratch_directory();
    options.directory = dir;
    options.timeout_seconds = 30;
    std::vector<std::string> arguments = extra;
    const std::string format = std::string(c.extension) == ".png"   ? "png"
                               : std::string(c.extension) == ".tif" ? "tiff"
                                                                    : "pnm";
    if (c.how == route::file) {
        write_file(dir + "/in.jbg", c.input->bie);
        arguments.insert(arguments.end(), {"in.jbg", std::string("out") + c.extension});
    } else {
        options.input = c.input->bie;
        arguments.insert(arguments.begin(), "--format=" + format);
    }
    run_result result = hooked ? run_hooked(arguments, options, false)
                               : run_unjbig(arguments, options);
    output = c.how == route::file ? read_file(dir + "/out" + c.extension) : result.out;
    return result;
}

std::vector<run_case> every_case(const input_kind& input)
{
    std::vector<run_case> cases;
    for (const char* extension : {".pnm", ".png", ".tif"})
        for (route how : {route::file, route::pipe})
            cases.push_back({&input, extension, how});
    return cases;
}

// ---------------------------------------------------------------------------
// The stack.

struct stack_use {
    std::size_t main = 0;
    std::size_t workers = 0;
};

stack_use measured(const run_case& c, const std::vector<std::string>& extra = {})
{
    std::string report = scratch_directory() + "/stack";
    run_options options;
    options.environment.push_back("UNJBIG_TEST_STACK_REPORT=" + report);
    std::string output;
    run_result result = run(c, options, output, extra, true);
    EXPECT_EQ(result.signal, 0) << describe(c);
    stack_use use;
    std::sscanf(read_file(report).c_str(), "main %zu workers %zu", &use.main, &use.workers);
    EXPECT_GT(use.main, 0u) << describe(c);
    return use;
}

// The deepest the main thread goes below the conversion's caller, and the
// deepest any worker goes, on every input, format and route, messages of
// failures included: within three quarters of what the tool keeps, so
// that a change that deepens the stack shows here before it shows as a
// refusal or a crash.
TEST(Stack, EveryKindOfRunStaysWithinWhatIsKept)
{
    std::size_t deepest_main = 0;
    std::size_t deepest_worker = 0;
    auto check = [&](const run_case& c, const std::vector<std::string>& extra = {}) {
        stack_use use = measured(c, extra);
        EXPECT_LE(use.main, conversion_stack_bytes * 3 / 4) << describe(c);
        EXPECT_LE(use.workers, decoder_stack_bytes / 4) << describe(c);
        EXPECT_LE(use.workers, encoder_stack_bytes / 4) << describe(c);
        deepest_main = std::max(deepest_main, use.main);
        deepest_worker = std::max(deepest_worker, use.workers);
    };
    for (const input_kind& input : inputs())
        for (const run_case& c : every_case(input))
            check(c);
    const input_kind broken {"Broken", inputs()[0].bie.substr(0, inputs()[0].bie.size() / 2)};
    check({&broken, ".pnm", route::file});
    check({&inputs()[1], ".pnm", route::file}, {"--plain"});
    check({&inputs()[1], ".pnm", route::file}, {"-p", "3"});
    // PNG and TIFF are compressed on a thread of the library's wherever a
    // second processor is there (the tool's runs inherit this process's):
    // a worker that went nowhere was not measured.
    if (usable_processors() > 1) {
        EXPECT_GT(deepest_worker, 0u);
    }
    std::cout << "[ stack   ] deepest: main thread " << deepest_main << " bytes, a worker "
              << deepest_worker << " bytes\n";
}

// Swept from a page above the least stack the program reliably starts in
// (below it, the loader and the C library's start-up fail, as they do for
// any program, and just above it they fail now and then, as the kernel
// places the stack's top at random; the page leaves room for the command
// line read before the check) to where it converts: each run converts the
// image exactly or refuses it with the memory refusal, never a signal; the
// sweep sees both, and the largest limit converts.
// The least stack, in KiB, the program reliably starts in, plus a page:
// where the sweeps start. 0 when it does not start below 64 KiB.
unsigned long sweep_start_kib()
{
    for (unsigned long starts = 8; starts < 64; starts += 2) {
        run_options options;
        options.stack_limit = starts << 10;
        options.fixed_addresses = true;
        int started = 0;
        while (started < 20 && run_unjbig({"--version"}, options).status == 0)
            ++started;
        if (started == 20)
            return starts + 4;
    }
    return 0;
}

TEST(Stack, TightLimitsConvertOrRefuse)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more stack than these limits";
    const unsigned long starts = sweep_start_kib();
    ASSERT_NE(starts, 0u) << "the program does not start";
    for (const input_kind* input : {&inputs()[0], &inputs()[1]}) {
        run_case c {input, ".pnm", route::file};
        std::string reference;
        ASSERT_EQ(run(c, {}, reference).status, 0);
        bool converted = false;
        bool refused = false;
        for (unsigned long kib = starts; kib <= 64; kib += 2) {
            run_options options;
            options.stack_limit = kib << 10;
            options.fixed_addresses = true;
            std::string output;
            run_result result = run(c, options, output);
            std::string what = describe(c) + ", stack " + std::to_string(kib) + " KiB";
            EXPECT_EQ(result.signal, 0) << what;
            if (result.status == 0) {
                EXPECT_TRUE(output == reference) << what;
                converted = true;
            } else {
                EXPECT_EQ(result.status, 1) << what;
                EXPECT_TRUE(result.err.ends_with(memory_refusal)) << what << ": " << result.err;
                EXPECT_EQ(output, "") << what;
                refused = true;
            }
        }
        EXPECT_TRUE(converted) << describe(c);
        EXPECT_TRUE(refused) << describe(c);
    }
}

// The same sweep for a batch: each run converts both images, or refuses
// each with the memory refusal (a worker's stack too small for a
// conversion), or refuses the batch as a whole (the supervisor's too
// small for a batch) -- never a signal, neither the batch's nor a
// worker's; the sweep sees the batch refused and the images converted.
TEST(Stack, TightLimitsBatchConvertsOrRefuses)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime needs more stack than these limits";
    const unsigned long starts = sweep_start_kib();
    ASSERT_NE(starts, 0u) << "the program does not start";
    std::string dir = scratch_directory();
    write_file(dir + "/a.jbg", inputs()[0].bie);
    write_file(dir + "/b.jbg", inputs()[1].bie);
    const std::string refused_batch = "unjbig: cannot start the batch: " + memory_refusal;
    bool converted = false;
    bool refused = false;
    for (unsigned long kib = starts; kib <= 64; kib += 2) {
        run_options options;
        options.directory = dir;
        options.stack_limit = kib << 10;
        options.fixed_addresses = true;
        options.timeout_seconds = 30;
        const std::string out = "out" + std::to_string(kib);
        run_result result = run_unjbig({"--output-dir=" + out, "--jobs=1", "a.jbg", "b.jbg"}, options);
        std::string what = "stack " + std::to_string(kib) + " KiB: " + result.err;
        EXPECT_EQ(result.signal, 0) << what;
        EXPECT_EQ(result.err.find("killed by signal"), std::string::npos) << what;
        if (result.status == 0) {
            EXPECT_EQ(result.err, "unjbig: 2 of 2 images converted\n") << what;
            converted = true;
        } else if (result.err == refused_batch) {
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_FALSE(file_exists(dir + "/" + out)) << what;
            refused = true;
        } else {
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_EQ(result.err, "unjbig: Problem with input file 'a.jbg': " + memory_refusal +
                                      "unjbig: Problem with input file 'b.jbg': " + memory_refusal +
                                      "unjbig: 0 of 2 images converted, 2 failed\n")
                << what;
        }
    }
    EXPECT_TRUE(converted);
    EXPECT_TRUE(refused);
}

// ---------------------------------------------------------------------------
// Data and address-space limits.

enum class limit_kind { data, address };

void set_limit(run_options& options, limit_kind kind, unsigned long kib)
{
    (kind == limit_kind::data ? options.data_limit : options.address_limit) = kib << 10;
}

// Whether the program starts at all under the limit: below it the
// dynamic loader fails, or the C library's start-up, as for any program.
bool starts_under(limit_kind kind, unsigned long kib)
{
    run_options options;
    set_limit(options, kind, kib);
    run_result result = run_unjbig({"--version"}, options);
    return result.status == 0;
}

// Limits in KiB: from the least the program starts in to well above
// where it converts, finely where the outcome turns.
std::vector<unsigned long> sweep(limit_kind kind)
{
    std::vector<unsigned long> kib;
    const unsigned long fine_end = kind == limit_kind::data ? 2000 : 5000;
    unsigned long low = kind == limit_kind::data ? 50 : 2000;
    while (low < fine_end && !starts_under(kind, low))
        low += 25;
    for (unsigned long k = low; k < fine_end; k += 25)
        kib.push_back(k);
    for (unsigned long k = fine_end; k <= fine_end + 12000; k += 1000)
        kib.push_back(k);
    return kib;
}

class Monotonic : public testing::TestWithParam<input_kind> {};

// Every run ends with the image or a message (the loader's own, below
// where the program can load); once a run converts, every larger limit
// converts it too, to the same bytes.
TEST_P(Monotonic, EveryLimitAboveOneThatConvertsConvertsTheSame)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime maps far more than any limit here";
    const input_kind& input = GetParam();
    for (const run_case& c : every_case(input)) {
        std::string reference;
        ASSERT_EQ(run(c, {}, reference).status, 0) << describe(c);
        for (limit_kind kind : {limit_kind::data, limit_kind::address}) {
            unsigned long converted_at = 0;
            for (unsigned long kib : sweep(kind)) {
                run_options options;
                set_limit(options, kind, kib);
                std::string output;
                run_result result = run(c, options, output);
                std::string what = describe(c) + (kind == limit_kind::data ? ", data " : ", address ") +
                                   std::to_string(kib) + " KiB";
                ASSERT_EQ(result.signal, 0) << what << ": " << result.err;
                EXPECT_EQ(result.err.find("terminate"), std::string::npos) << what;
                if (result.status == 0) {
                    EXPECT_TRUE(output == reference) << what;
                    if (converted_at == 0)
                        converted_at = kib;
                    continue;
                }
                EXPECT_EQ(result.status, 1) << what;
                EXPECT_NE(result.err, "") << what;
                EXPECT_EQ(converted_at, 0u) << what << ": refused above " << converted_at
                                            << " KiB, where it converted: " << result.err;
                if (c.how == route::file) {
                    EXPECT_EQ(output, "") << what;
                }
            }
            EXPECT_NE(converted_at, 0u) << describe(c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Monotonic, testing::ValuesIn(inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

// The header report, which reads 20 bytes, under the same sweeps: the
// report or a message, never a signal, and monotonic.
TEST(Monotonic, HeaderReport)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer runtime maps far more than any limit here";
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", inputs()[0].bie);
    run_options plain;
    plain.directory = dir;
    const std::string report = run_unjbig({"-d", "in.jbg"}, plain).out;
    for (limit_kind kind : {limit_kind::data, limit_kind::address}) {
        bool reported = false;
        for (unsigned long kib : sweep(kind)) {
            run_options options = plain;
            set_limit(options, kind, kib);
            run_result result = run_unjbig({"-d", "in.jbg"}, options);
            std::string what = std::to_string(kib) + " KiB";
            ASSERT_EQ(result.signal, 0) << what;
            if (result.status == 0) {
                EXPECT_EQ(result.out, report) << what;
                reported = true;
            } else {
                EXPECT_FALSE(reported) << what;
                EXPECT_NE(result.err, "") << what;
            }
        }
        EXPECT_TRUE(reported);
    }
}

}
