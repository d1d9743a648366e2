// Replays every input kept in tests/regressions/: files that once made the
// tool crash, hang or misbehave, found by fuzzing (fuzz/README.md). Each
// NAME.fuzz is a fuzz input: its first byte picks the command line and the
// surroundings (where the output goes, how the input comes, a file-size
// limit) from fuzz/modes.h, the rest is standard input. Each is run as the
// fuzzer ran it, free to choose its path and sent the full decoder's way:
// both must end by themselves with status 0 or 1, without a signal or a
// sanitizer report, alike in status, messages and output.
//
// NAME.expected, when present, holds the exact outcome: lines
// "status N" and, optionally, "address_limit_mb N" and "data_limit_mb N"
// (the runs get that RLIMIT_AS and RLIMIT_DATA, as the fuzzer's runs had),
// then a line "--" and the exact standard error.
#include "modes.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::filesystem::path regressions = std::filesystem::path(SOURCE_DIR) / "tests" / "regressions";

std::vector<std::filesystem::path> kept_inputs()
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(regressions))
        if (entry.path().extension() == ".fuzz")
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

struct expected_outcome {
    bool present = false;
    int status = 0;
    unsigned long address_limit_mb = 0;
    unsigned long data_limit_mb = 0;
    std::string err;
};

expected_outcome read_expected(std::filesystem::path input)
{
    expected_outcome expected;
    input.replace_extension(".expected");
    if (!file_exists(input.string()))
        return expected;
    expected.present = true;
    std::string text = read_file(input.string());
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            throw std::runtime_error("no \"--\" line in " + input.string());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "--")
            break;
        if (line.starts_with("status "))
            expected.status = std::stoi(line.substr(7));
        else if (line.starts_with("address_limit_mb "))
            expected.address_limit_mb = std::stoul(line.substr(17));
        else if (line.starts_with("data_limit_mb "))
            expected.data_limit_mb = std::stoul(line.substr(14));
        else
            throw std::runtime_error("unknown line '" + line + "' in " + input.string());
    }
    expected.err = text.substr(at);
    return expected;
}

struct replay {
    run_result result;
    std::string output; // the output file, or what reached standard output
    std::string paths;
};

// One run of a kept input in the surroundings its mode byte names, as
// fuzz/driver.cpp sets them up.
replay run_kept(const std::string& image, unsigned char mode, const expected_outcome& limits,
                bool full_decoder_only)
{
    const fuzz_surroundings where = fuzz_environments[(mode >> 4) & 15];
    const std::string dir = scratch_directory();
    run_options options;
    options.directory = dir;
#ifndef UNJBIG_SANITIZE
    // The sanitizer runtime reserves far more address space than any such
    // limit: its runs go unlimited.
    options.address_limit = limits.address_limit_mb << 20;
    options.data_limit = limits.data_limit_mb << 20;
#else
    (void)limits;
#endif
    options.file_size_limit = where.file_size_limit;
    options.timeout_seconds = 30;
    if (where.pipe_input || image.size() % 2 == 1) {
        options.input = image;
    } else {
        write_file(dir + "/in.jbg", image);
        options.stdin_path = dir + "/in.jbg";
    }
    std::vector<std::string> arguments;
    if (where.first_argument != nullptr)
        arguments.emplace_back(where.first_argument);
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        if (std::string(argument) == "OUT") {
            if (where.output == fuzz_output::named)
                arguments.emplace_back(dir + "/out");
            continue;
        }
        arguments.emplace_back(argument);
    }
    const std::string out = dir + "/out";
    switch (where.output) {
    case fuzz_output::named:
    case fuzz_output::pipe:
        break;
    case fuzz_output::empty_file:
        options.stdout_path = out;
        break;
    case fuzz_output::append_file:
        options.stdout_path = out;
        options.stdout_flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    case fuzz_output::read_only:
        write_file(out, "");
        options.stdout_path = out;
        options.stdout_flags = O_RDONLY;
        break;
    case fuzz_output::full_file:
        write_file(out, "held");
        options.stdout_path = out;
        options.stdout_flags = O_RDWR;
        break;
    }
    replay r;
    r.result = run_hooked(arguments, options, full_decoder_only, &r.paths);
    r.output = where.output == fuzz_output::pipe ? r.result.out : read_file(out);
    return r;
}

void expect_clean_end(const run_result& result)
{
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    if (result.status != 0) {
        EXPECT_FALSE(result.err.empty());
    }
}

TEST(Regressions, EveryKeptInputEndsCleanlyAndAsTheFullDecodersRun)
{
    auto inputs = kept_inputs();
    ASSERT_FALSE(inputs.empty()) << "no inputs in " << regressions;
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        std::string bytes = read_file(path.string());
        unsigned char mode = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
        std::string image = bytes.empty() ? "" : bytes.substr(1);
        expected_outcome expected = read_expected(path);
#ifdef UNJBIG_SANITIZE
        // Unlimited, an input kept for its limits may end otherwise.
        if (expected.address_limit_mb != 0 || expected.data_limit_mb != 0)
            expected.present = false;
#endif
        replay free = run_kept(image, mode, expected, false);
        replay reference = run_kept(image, mode, expected, true);
        expect_clean_end(free.result);
        expect_clean_end(reference.result);
        if (expected.present) {
            EXPECT_EQ(free.result.status, expected.status);
            EXPECT_EQ(free.result.err, expected.err);
        }
        EXPECT_EQ(free.result.status, reference.result.status) << free.paths;
        EXPECT_EQ(free.result.err, reference.result.err) << free.paths;
        EXPECT_TRUE(free.output == reference.output) << free.paths;
    }
}

}
