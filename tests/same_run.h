// One input through the tool twice, free to choose its path and with
// every input sent the full decoder's way (the reference): everything the
// two runs show must be alike.
#ifndef UNJBIG_SAME_RUN_H
#define UNJBIG_SAME_RUN_H

#include "tool_runner.h"

#include <string>
#include <vector>

// Where the input comes from: a pipe, replayed when a path gives the
// image back, or a file, read again.
enum class source { pipe, file };

// Both runs on the same input and arguments: the same exit status,
// messages and output, the reference having taken the full decoder's
// path. Returns what the free run's paths logged.
std::string expect_same_run(const std::string& input, const std::vector<std::string>& arguments,
                            const std::string& what, source from = source::pipe,
                            run_options options = {});

#endif
