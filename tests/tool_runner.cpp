/*
 * Starts a program in a child process with the streams, limits and environment a test asks for,
 * feeds its input, and collects what it writes until it ends or its time is up. run_program does
 * this work; run_unjbig and run_hooked only prepare arguments and environment for it. Its loop
 * ends when the output ends have closed, not when the child exits, so a descendant that keeps one
 * open prolongs the run. The remaining functions prepare scratch files and read process states
 * from /proc.
 */
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// Descriptors not in use are held as -1 throughout, which this accepts and poll ignores.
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
        // Opened before run_program changes the directory, so a relative path is taken from the
        // test's directory. A failure shows up as exit status 126.
        fd = open(path.c_str(), flags, 0644);
        if (fd < 0)
            _exit(126);
    }
    dup2(fd, target);
    // Only a file opened here is closed; the pipe end is left to the caller, which closes all of
    // its ends together.
    if (fd != pipe_end)
        close(fd);
}

// A pseudo-terminal whose slave passes bytes through unchanged (no "\r"
// added before "\n"). Both ends stay -1 when none is wanted.
void open_terminal(const run_options& options, int& master, int& slave)
{
    // Both are set before the early return, since the caller passes them to poll and close_quietly
    // either way.
    master = slave = -1;
    if (!options.stdin_on_terminal && !options.stderr_on_terminal)
        return;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios settings {};
    tcgetattr(slave, &settings);
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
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
    int terminal, terminal_slave;
    open_terminal(options, terminal, terminal_slave);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored signal stays ignored across fork and exec, so the program would otherwise
        // inherit the test's setting and not start as it does for a user.
        std::signal(SIGPIPE, SIG_DFL);
        redirect(0, options.stdin_path, O_RDONLY,
                 options.stdin_on_terminal ? terminal_slave : in_pipe[0]);
        redirect(1, options.stdout_path,
                 options.stdout_flags != -1 ? options.stdout_flags : O_WRONLY | O_CREAT | O_TRUNC,
                 out_pipe[1]);
        dup2(options.stderr_on_terminal ? terminal_slave : err_pipe[1], 2);
        // The standard streams are in place by now, so the originals can go. If the child kept its
        // copy of in_pipe[1], the program would itself hold its input open and never see the end
        // of it.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                       terminal, terminal_slave})
            close_quietly(fd);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        for (auto [resource, bytes] : {std::pair {RLIMIT_AS, options.address_limit},
                                       std::pair {RLIMIT_DATA, options.data_limit},
                                       std::pair {RLIMIT_FSIZE, options.file_size_limit},
                                       std::pair {RLIMIT_STACK, options.stack_limit}}) {
            // The soft and hard limits are equal, so an unprivileged program cannot raise its own
            // limit again.
            rlimit limit {bytes, bytes};
            if (bytes != 0)
                setrlimit(resource, &limit);
        }
        // Done after the redirections, which would otherwise open these descriptors again.
        for (int fd : options.closed)
            close(fd);
        if (options.descriptor_limit != 0) {
            // Closes whatever the test process passed on. With a limit of 8, the program starts
            // with descriptors 0 to 2 and can open five more, 3 to 7.
            close_range(3, ~0u, 0);
            rlimit limit {options.descriptor_limit, options.descriptor_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The setting survives exec, and the address layout is chosen at exec, so it has to be
        // made before execv.
        if (options.fixed_addresses)
            personality(ADDR_NO_RANDOMIZE);
        // No core files from tests that provoke failures.
        rlimit no_core {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // In the sanitizer build a failed allocation must come back as a
        // null pointer, as in a normal build, so that the tool's
        // out-of-memory paths are what is tested.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 0);
        // putenv keeps the pointer and does not copy the text, so these strings must stay in place
        // until execv. A later setting replaces an earlier one of the same name.
        for (const auto& setting : options.environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves alone the output buffers copied from the
        // test process, which exit would write a second time.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end open, reading
    // would never report the end of the output and the run would last until its deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close_quietly(terminal_slave);
    // With a blocking write, a large input could fill the pipe while the program waits for its own
    // output to be read, and both sides would wait forever.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    run_result result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once lets the program see the end of its input immediately.
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // Nothing writes to the error pipe in this case; the messages arrive in result.terminal and
    // result.err stays empty.
    if (options.stderr_on_terminal) {
        close(err_fd);
        err_fd = -1;
    }
    using clock = std::chrono::steady_clock;
    // Input is written up to pause_at, then not before resume_at.
    std::size_t pause_at = options.input.size();
    // With 100 bytes of input and a pause at 40, writing stops at 40 until resume_at, when
    // pause_at becomes 100. A pause point at or past the end of the input has no effect.
    if (options.input_pause_ms > 0 && options.input_pause_at < pause_at)
        pause_at = options.input_pause_at;
    // The maximum means that the pause has not begun; its clock starts only once the bytes ahead
    // of it are written.
    auto resume_at = clock::time_point::max();
    char buffer[65536];
    const auto started = clock::now();
    const auto deadline = started + std::chrono::seconds(options.timeout_seconds);
    auto signal_at = options.send_signal != 0
                         ? started + std::chrono::milliseconds(options.signal_after_ms)
                         : clock::time_point::max();
    bool watching = static_cast<bool>(options.while_running);
    // A terminal's master reads fail with EIO once the program is gone.
    while (out_fd >= 0 || err_fd >= 0 || terminal >= 0) {
        auto now = clock::now();
        if (written == pause_at && pause_at < options.input.size()) {
            if (resume_at == clock::time_point::max())
                resume_at = now + std::chrono::milliseconds(options.input_pause_ms);
            if (now >= resume_at)
                pause_at = options.input.size();
        }
        // Resetting the time to the maximum makes sure the signal is sent once.
        if (now >= signal_at) {
            kill(pid, options.send_signal);
            signal_at = clock::time_point::max();
        }
        // While paused, the input is left out of poll. The pipe has room, so poll would otherwise
        // return at once on every pass and the loop would spin.
        bool paused = written == pause_at && in_fd >= 0;
        pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {terminal, POLLIN, 0},
                         {paused ? -1 : in_fd, POLLOUT, 0}};
        if (watching && options.while_running(pid))
            watching = false;
        // Sleeps no longer than the next thing due: the deadline, the end of a pause, the signal,
        // or the next call of while_running.
        auto until = std::min(paused ? std::min(deadline, resume_at) : deadline, signal_at);
        if (watching)
            until = std::min(until, now + std::chrono::milliseconds(5));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The program is killed here but reaped below, so a timed-out run still returns the output
        // gathered so far.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // The cast drops fractions, so 4.6 ms becomes 4; adding 1 makes it 5. Without that, the
        // last fraction of a millisecond would be spent in waits of zero length.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        int ready = poll(fds, 4, static_cast<int>(wait));
        if (ready < 0) {
            // An interrupted wait starts a new pass, which works out all the times afresh.
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, not only room to write: when the reading end is gone poll reports an
        // error, and the failing write below then closes the descriptor.
        if (fds[3].revents != 0) {
            ssize_t n = write(in_fd, options.input.data() + written, pause_at - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) {
                close(in_fd); // the program stopped reading
                in_fd = -1;
            } else if (written == options.input.size()) {
                // Closing after the last byte is what tells the program that its input has ended.
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (fds[i].revents == 0)
                continue;
            // References, so that setting fd to -1 below changes the variable that the loop's
            // condition tests.
            int& fd = i == 0 ? out_fd : i == 1 ? err_fd : terminal;
            std::string& text = i == 0 ? result.out : i == 1 ? result.err : result.terminal;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // A read takes at most one buffer; whatever is left is reported again by the next
                // poll.
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
    // Some ends can still be open after a timeout or a failed poll.
    close_quietly(in_fd);
    close_quietly(out_fd);
    close_quietly(err_fd);
    close_quietly(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    // Exactly one of the two fields is filled in: an exit leaves signal at 0, while a death by
    // signal leaves status at -1.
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

run_result run_hooked(const std::vector<std::string>& arguments, run_options options,
                      bool full_decoder_only, std::string* paths)
{
    std::vector<std::string> argv {"unjbig"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A new directory for each run keeps the logs of two runs apart.
    std::string log = scratch_directory() + "/paths.log";
    options.environment.push_back("UNJBIG_TEST_PATH_LOG=" + log);
    if (full_decoder_only)
        options.environment.push_back("UNJBIG_TEST_FULL_DECODER_ONLY=1");
    run_result result = run_program(UNJBIG_TEST_PATH, argv, options);
    // A run that logged nothing gives an empty string, because read_file does not fail on a file
    // that is absent.
    if (paths != nullptr)
        *paths = read_file(log);
    return result;
}

std::string scratch_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unjbig-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // which then holds the directory's name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::vector<pid_t> children_of(pid_t process)
{
    std::string id = std::to_string(process);
    // This list belongs to one thread, here the main one, so children started by other threads do
    // not appear. For a process that is gone, the text is empty and so is the result.
    std::istringstream list(read_file("/proc/" + id + "/task/" + id + "/children"));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

char process_state(pid_t process)
{
    // "pid (name) S ...": the name may hold anything but ends at the last ')'.
    std::string stat = read_file("/proc/" + std::to_string(process) + "/stat");
    // Searching from the end copes with names that contain a bracket: in "12 (a) b) S 1" the last
    // ')' is the one after b, and the state letter stands two characters further on.
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, so sorting is what lets a test compare the result with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; callers that
// must tell them apart can ask file_exists.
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

// stat follows symbolic links, so a link whose target is missing counts as absent, while a
// directory counts as present.
bool file_exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}
