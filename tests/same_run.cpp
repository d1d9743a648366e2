/*
 * Gives the same input and arguments to the hooked tool twice, first free to choose its path and
 * then held to the full decoder, compares what the two runs show, and returns the free run's path
 * log for the caller to judge.
 */
#include "same_run.h"

#include <gtest/gtest.h>

std::string expect_same_run(const std::string& input, const std::vector<std::string>& arguments,
                            const std::string& what, source from, run_options options)
{
    std::vector<std::string> argv = arguments;
    if (from == source::pipe) {
        options.input = input;
    } else {
        // The path goes last, after the caller's arguments, and options.input stays as the caller
        // set it.
        std::string path = scratch_directory() + "/in.jbg";
        write_file(path, input);
        argv.push_back(path);
    }
    std::string paths, reference_paths;
    run_result free_run = run_hooked(argv, options, false, &paths);
    run_result reference = run_hooked(argv, options, true, &reference_paths);
    EXPECT_EQ(free_run.status, reference.status) << what;
    EXPECT_EQ(free_run.err, reference.err) << what;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary images.
    EXPECT_TRUE(free_run.out == reference.out) << what << ": outputs differ";
    // Under a limit too tight for the run's first buffer, no path starts.
    const bool refused_at_once = reference_paths.empty() && reference.status == 1 &&
                                 reference.err.ends_with("Not enough memory available\n");
    EXPECT_TRUE(reference_paths == "full decoder\n" || refused_at_once)
        << what << ": " << reference_paths;
    return paths;
}
