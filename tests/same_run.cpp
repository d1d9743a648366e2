#include "same_run.h"

#include <gtest/gtest.h>

std::string expect_same_run(const std::string& input, const std::vector<std::string>& arguments,
                            const std::string& what, source from, run_options options)
{
    std::vector<std::string> argv = arguments;
    if (from == source::pipe) {
        options.input = input;
    } else {
        std::string path = scratch_directory() + "/in.jbg";
        write_file(path, input);
        argv.push_back(path);
    }
    std::string paths, reference_paths;
    run_result free_run = run_hooked(argv, options, false, &paths);
    run_result reference = run_hooked(argv, options, true, &reference_paths);
    EXPECT_EQ(free_run.status, reference.status) << what;
    EXPECT_EQ(free_run.err, reference.err) << what;
    EXPECT_TRUE(free_run.out == reference.out) << what << ": outputs differ";
    EXPECT_EQ(reference_paths, "full decoder\n") << what;
    return paths;
}
