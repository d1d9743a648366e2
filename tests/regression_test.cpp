// Replays every input kept in tests/regressions/: files that once made the
// tool crash, hang or misbehave, found by fuzzing (fuzz/README.md). Each
// NAME.fuzz is a fuzz input: its first byte picks the command line from
// fuzz/modes.h, the rest is standard input. Whatever the file, the tool
// must end by itself with status 0 or 1, without a signal or a sanitizer
// report, and with a message when it fails.
//
// NAME.expected, when present, holds the exact outcome: lines
// "status N" and, optionally, "address_limit_mb N" (the run gets that
// RLIMIT_AS), then a line "--" and the exact standard error.
#include "modes.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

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

std::vector<std::string> arguments_for(unsigned char mode)
{
    std::vector<std::string> arguments;
    for (const char* argument : fuzz_modes[mode % fuzz_mode_count]) {
        if (argument == nullptr)
            break;
        arguments.emplace_back(argument);
    }
    return arguments;
}

struct expected_outcome {
    bool present = false;
    int status = 0;
    unsigned long address_limit_mb = 0;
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
        else
            throw std::runtime_error("unknown line '" + line + "' in " + input.string());
    }
    expected.err = text.substr(at);
    return expected;
}

TEST(Regressions, EveryKeptInputEndsCleanly)
{
    auto inputs = kept_inputs();
    ASSERT_FALSE(inputs.empty()) << "no inputs in " << regressions;
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        std::string bytes = read_file(path.string());
        unsigned char mode = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
        expected_outcome expected = read_expected(path);
        run_options options;
        options.input = bytes.empty() ? "" : bytes.substr(1);
#ifdef UNJBIG_SANITIZE
        // The sanitizer runtime reserves far more address space than any
        // such limit: run unlimited and check only that the run ends cleanly.
        if (expected.address_limit_mb != 0)
            expected.present = false;
#else
        options.address_limit = expected.address_limit_mb << 20;
#endif
        run_result result = run_unjbig(arguments_for(mode), options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
        if (result.status != 0) {
            EXPECT_FALSE(result.err.empty());
        }
        if (expected.present) {
            EXPECT_EQ(result.status, expected.status);
            EXPECT_EQ(result.err, expected.err);
        }
    }
}

}
