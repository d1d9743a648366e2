// The progress line on a terminal: shown for a run that takes more than a
// second, erased before the next message, and never where stderr is not a
// terminal or --quiet was given. The input is a pipe that pauses partway.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::string erase = "\r\033[K";
const std::string pbm_note = "unjbig: WRITING PBM FILE\n";

// An image of several read blocks, fed with a pause after the first one,
// long enough for the progress line to come up.
const std::string& slow_image()
{
    static const std::string image = encode(to_pbm(test_bitmap(800, 800, 3)));
    return image;
}

run_options slow_feed(const std::string& input)
{
    run_options options;
    options.input = input;
    options.input_pause_at = 12000;
    options.input_pause_ms = 1300;
    options.timeout_seconds = 30;
    return options;
}

struct progress_case {
    const char* name;
    std::vector<std::string> arguments;
    bool truncated;      // input cut short, so the run ends in a failure
    std::string message; // the run's last message, after the line is erased
};

void PrintTo(const progress_case& c, std::ostream* os)
{
    *os << c.name;
}

class ProgressOnTerminal : public testing::TestWithParam<progress_case> {};

TEST_P(ProgressOnTerminal, LineShownThenErasedBeforeTheMessage)
{
    const progress_case& c = GetParam();
    const std::string& image = slow_image();
    run_options options = slow_feed(c.truncated ? image.substr(0, image.size() - 2000) : image);
    options.stderr_on_terminal = true;
    run_result result = run_unjbig(c.arguments, options);

    EXPECT_EQ(result.status, c.message == pbm_note ? 0 : 1);
    // One line drawn over itself: the amount read so far and the rate, on
    // a pipe without a share; then erased, then the message.
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        result.terminal, parts,
        std::regex("(\runjbig: [0-9]+\\.[0-9] kB read, [0-9]+\\.[0-9] kB/s\033\\[K)+"
                   "\r\033\\[K([\\s\\S]*)")))
        << testing::PrintToString(result.terminal);
    EXPECT_EQ(parts[2].str(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgressOnTerminal, testing::Values(
    progress_case{"BeforeTheNote", {}, false, pbm_note},
    progress_case{"BeforeAFatalMessage", {}, true,
                  "unjbig: Problem with input file '<stdin>': Unexpected end of input data stream\n"}
), [](const testing::TestParamInfo<progress_case>& info) { return std::string(info.param.name); });

TEST(Progress, NoneWithQuiet)
{
    run_options options = slow_feed(slow_image());
    options.stderr_on_terminal = true;
    run_result result = run_unjbig({"--quiet"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.terminal, "");
}

TEST(Progress, NoneWhereStderrIsNotATerminal)
{
    run_result result = run_unjbig({}, slow_feed(slow_image()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, pbm_note);
    EXPECT_EQ(result.out, to_pbm(test_bitmap(800, 800, 3)));
}

}
