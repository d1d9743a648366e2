#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

void close_quietly(int fd)
{
    if (fd >= 0)
        close(fd);
}

// In the child: standard stream target comes from the named file when one
// is given, else from the pipe end.
void redirect(int target, const std::string& path, int flags, int pipe_end)
{
    int fd = pipe_end;
    if (!path.empty()) {
        fd = open(path.c_str(), flags, 0644);
        if (fd < 0)
            _exit(126);
    }
    dup2(fd, target);
    if (fd != pipe_end)
        close(fd);
}

}

run_result run_program(const std::string& program,
                       const std::vector<std::string>& arguments,
                       const run_options& options)
{
    // A program that stops reading its input must not take the test down.
    std::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        redirect(0, options.stdin_path, O_RDONLY, in_pipe[0]);
        redirect(1, options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, out_pipe[1]);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        for (auto [resource, bytes] : {std::pair {RLIMIT_AS, options.address_limit},
                                       std::pair {RLIMIT_DATA, options.data_limit}}) {
            rlimit limit {bytes, bytes};
            if (bytes != 0)
                setrlimit(resource, &limit);
        }
        for (int fd : options.closed)
            close(fd);
        // No core files from tests that provoke failures.
        rlimit no_core {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // In the sanitizer build a failed allocation must come back as a
        // null pointer, as in a normal build, so that the tool's
        // out-of-memory paths are what is tested.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 0);
        for (const auto& setting : options.environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    run_result result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0) {
            ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) {
                close(in_fd); // the program stopped reading
                in_fd = -1;
            } else if (written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            int& fd = i == 0 ? out_fd : err_fd;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
    close_quietly(in_fd);
    close_quietly(out_fd);
    close_quietly(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

run_result run_unjbig(const std::vector<std::string>& arguments,
                      const run_options& options)
{
    std::vector<std::string> argv {"unjbig"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(UNJBIG_PATH, argv, options);
}

std::string scratch_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unjbig-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}
