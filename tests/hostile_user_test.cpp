// Runs stopped as a hostile user stops them, against the built tool: a
// run ends by the signal it was sent, and no part of an image is left
// under an output's name -- a single run whatever its output, a batch
// whether its supervisor or a worker is hit, a worker stopped or not; a
// crash on the library's own threads too. Standard output to a pipe gets
// nothing before the image is complete, and a prefix of it when the run
// is stopped while it is written. A list changed while its batch runs
// changes nothing.
//
// Every signal lands mid-run, whatever the machine's speed: the tests
// wait for the state they need (the input read up to where it stops, a
// worker on an image it is still being fed, the image's first bytes in a
// pipe) before they send it.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bytes the process has read so far, by /proc/PID/io.
std::uint64_t bytes_read(pid_t pid)
{
    std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value)
        if (field == "rchar:")
            return value;
    return 0;
}

bool temporary_in(const std::string& dir)
{
    for (const std::string& name : names_in(dir))
        if (name.ends_with(".tmp"))
            return true;
    return false;
}

// The write end of a named pipe that an input is fed through, opened once
// the tool has opened it for reading, written without blocking.
struct pipe_feed {
    std::string path;
    int fd = -1;
    std::size_t sent = 0;

    explicit pipe_feed(const std::string& name) : path(name)
    {
        if (mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo failed");
    }
    ~pipe_feed() { finish(); }
    // Sends bytes up to end; whether all of them went.
    bool send(const std::string& bytes, std::size_t end)
    {
        if (fd < 0)
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        while (sent < end) {
            ssize_t n = write(fd, bytes.data() + sent, end - sent);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    void finish()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// ---------------------------------------------------------------------------
// A single run, its input from a pipe that stops in the middle of the
// image (then goes on, for a run that the signal did not end), sent the
// signal once it has read up to there.

struct single_case {
    const char* name;
    int signal;
    const char* output;  // the output file; its extension chooses the format
    bool redirected;     // standard output redirected there, rather than named
};

void PrintTo(const single_case& c, std::ostream* os)
{
    *os << c.name;
}

class SingleRunStopped : public testing::TestWithParam<single_case> {};

TEST_P(SingleRunStopped, EndsByTheSignalItsOutputTakenBack)
{
    const single_case& c = GetParam();
    std::string dir = scratch_directory();
    run_options options;
    options.directory = dir;
    options.input = noise_bie();
    options.input_pause_at = noise_bie().size() / 2;
    options.input_pause_ms = 20000;
    options.timeout_seconds = 120;
    std::vector<std::string> arguments {"--quiet"};
    if (c.redirected)
        options.stdout_path = dir + "/" + c.output;
    else
        arguments.insert(arguments.end(), {"-", c.output});
    // A pipe holds 64 KiB: the run has read all but that of what came.
    const std::uint64_t halfway = options.input_pause_at - (64u << 10);
    options.while_running = [&](pid_t pid) {
        if (bytes_read(pid) < halfway)
            return false;
        kill(pid, c.signal);
        return true;
    };
    run_result result = run_unjbig(arguments, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, c.signal) << "status " << result.status << ": " << result.err;
    EXPECT_TRUE(file_exists(dir + "/" + c.output));
    EXPECT_EQ(read_file(dir + "/" + c.output).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SingleRunStopped, testing::Values(
    single_case{"AbortPng", SIGABRT, "a.png", false},
    single_case{"AbortTiff", SIGABRT, "a.tif", false},
    single_case{"AbortPbm", SIGABRT, "a.pbm", false},
    single_case{"AbortRedirectedStandardOutput", SIGABRT, "a.pbm", true},
    single_case{"TermPng", SIGTERM, "a.png", false},
    single_case{"TermRedirectedStandardOutput", SIGTERM, "a.pbm", true}
), [](const testing::TestParamInfo<single_case>& info) { return std::string(info.param.name); });

// A crash on the image encoder's thread (libpng's deflate, replaced by
// one that faults) takes the output back too, and the process dies by the
// same signal.
TEST(LibraryThreadCrash, OutputTakenBackBeforeTheProcessDies)
{
    std::string dir = scratch_directory();
    write_file(dir + "/noise.jbg", noise_bie());
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 120;
    options.environment = {std::string("LD_PRELOAD=") + CRASHING_DEFLATE_PATH,
                           "UNJBIG_TEST_CRASH_AFTER=2000",
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    run_result result = run_unjbig({"--quiet", "noise.jbg", "a.png"}, options);
    EXPECT_EQ(result.signal, SIGSEGV) << "status " << result.status << ": " << result.err;
    EXPECT_TRUE(file_exists(dir + "/a.png"));
    EXPECT_EQ(read_file(dir + "/a.png").size(), 0u);
}

// ---------------------------------------------------------------------------
// Standard output to a pipe: the image is written only once complete, so
// a run stopped before has written nothing; one stopped while it writes
// has written a part of it, which cannot be taken back, and ends by the
// signal all the same.

enum class stopped_when { reading, writing };

class PipeStopped : public testing::TestWithParam<stopped_when> {};

TEST_P(PipeStopped, NothingOrAPrefixAndTheSignal)
{
    std::string dir = scratch_directory();
    const std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    run_options options;
    options.directory = dir;
    options.input = noise_bie();
    options.timeout_seconds = 120;
    if (GetParam() == stopped_when::reading) {
        options.input_pause_at = noise_bie().size() / 2;
        options.input_pause_ms = 20000;
    }
    options.stdout_path = pipe;
    options.stdout_flags = O_WRONLY;
    // The reader: opened at once (the tool's open of the pipe waits for
    // it), read only once the run is stopped.
    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::uint64_t halfway = options.input_pause_at - (64u << 10);
    options.while_running = [&](pid_t pid) {
        if (GetParam() == stopped_when::reading) {
            if (bytes_read(pid) < halfway)
                return false;
        } else {
            pollfd ready {reader, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1)
                return false;
        }
        kill(pid, SIGTERM);
        return true;
    };
    run_result result = run_unjbig({"--quiet"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.err;
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    if (GetParam() == stopped_when::reading) {
        EXPECT_EQ(got.size(), 0u);
    } else {
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), noise_pbm().size());
        EXPECT_TRUE(noise_pbm().compare(0, got.size(), got) == 0) << "not a prefix of the image";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PipeStopped,
                         testing::Values(stopped_when::reading, stopped_when::writing),
                         [](const testing::TestParamInfo<stopped_when>& info) {
                             return info.param == stopped_when::reading ? "WhileReading"
                                                                        : "WhileWriting";
                         });

// ---------------------------------------------------------------------------
// A batch whose one image comes through a named pipe, fed its first bytes
// and then nothing: the signal lands while a worker is on it. The batch
// ends -- by the signal when the supervisor is hit, with the image named
// as killed when its worker is -- and leaves no file, temporary or not,
// and no worker behind.

enum class hit { supervisor, worker };

struct batch_case {
    const char* name;
    int signal;
    hit at;
    bool worker_stopped; // the worker is stopped (SIGSTOP) first
    std::string err;     // when the worker is hit
};

void PrintTo(const batch_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchStopped : public testing::TestWithParam<batch_case> {};

TEST_P(BatchStopped, EndsAndLeavesNothing)
{
    const batch_case& c = GetParam();
    std::string dir = scratch_directory();
    pipe_feed feed(dir + "/noise.jbg");
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 60;
    pid_t worker = 0;
    options.while_running = [&](pid_t pid) {
        if (!feed.send(noise_bie(), 60000) || !temporary_in(dir + "/out"))
            return false;
        if (worker == 0) {
            std::vector<pid_t> workers = children_of(pid);
            if (workers.size() != 1)
                return false;
            worker = workers[0];
            if (c.worker_stopped)
                kill(worker, SIGSTOP);
        }
        if (c.worker_stopped && process_state(worker) != 'T')
            return false;
        kill(c.at == hit::supervisor ? pid : worker, c.signal);
        return true;
    };
    run_result result = run_unjbig({"--output-dir=out", "--jobs=1", "noise.jbg"}, options);
    feed.finish();
    EXPECT_FALSE(result.timed_out);
    if (c.at == hit::supervisor) {
        EXPECT_EQ(result.signal, c.signal) << "status " << result.status << ": " << result.err;
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string> {});
    ASSERT_NE(worker, 0);
    EXPECT_EQ(process_state(worker), 0) << "the worker is left";
}

INSTANTIATE_TEST_SUITE_P(Table, BatchStopped, testing::Values(
    batch_case{"AbortToTheSupervisor", SIGABRT, hit::supervisor, false, ""},
    batch_case{"TermToTheSupervisor", SIGTERM, hit::supervisor, false, ""},
    batch_case{"AbortToTheWorker", SIGABRT, hit::worker, false,
               "unjbig: 'noise.jbg': killed by signal 6 (Aborted)\n"
               "unjbig: 0 of 1 images converted, 1 failed\n"},
    batch_case{"TermWithTheWorkerStopped", SIGTERM, hit::supervisor, true, ""},
    batch_case{"IntWithTheWorkerStopped", SIGINT, hit::supervisor, true, ""},
    batch_case{"HupWithTheWorkerStopped", SIGHUP, hit::supervisor, true, ""}
), [](const testing::TestParamInfo<batch_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Names appended to the list while the batch runs (its first image held
// back in a named pipe meanwhile) are neither checked nor converted.

TEST(BatchList, ChangedWhileTheBatchRunsChangesNothing)
{
    std::string dir = scratch_directory();
    const std::string page = encode(to_pbm(test_bitmap(45, 17, 1)));
    for (const char* name : {"x.jbg", "y.jbg", "z.jbg"})
        write_file(dir + "/" + name, page);
    write_file(dir + "/list", "y.jbg\n");
    pipe_feed feed(dir + "/held.jbg");
    run_options options;
    options.directory = dir;
    options.timeout_seconds = 60;
    options.while_running = [&](pid_t) {
        if (!feed.send(page, 0) || !temporary_in(dir + "/out"))
            return false;
        write_file(dir + "/list", "y.jbg\nz.jbg\n");
        feed.send(page, page.size());
        feed.finish();
        return true;
    };
    run_result result = run_unjbig(
        {"--output-dir=out", "--jobs=1", "--files-from=list", "held.jbg", "x.jbg"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "unjbig: 3 of 3 images converted\n");
    EXPECT_EQ(names_in(dir + "/out"), (std::vector<std::string> {"held.pbm", "x.pbm", "y.pbm"}));
}

}
