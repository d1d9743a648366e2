// Runs one command once and prints its wall time in nanoseconds and its
// peak resident size in KiB:
//
//   bench_time file|pipe command [arguments...]
//
// With "pipe" the command's standard output is a pipe that this program
// drains, as a consumer downstream would; with "file" it is left alone
// (the command is given an output file name). The clock covers the
// child from just before it starts until the pipe is drained and the
// child is reaped.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long now_ns()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "file") != 0 && std::strcmp(argv[1], "pipe") != 0)) {
        std::fprintf(stderr, "usage: bench_time file|pipe command [arguments...]\n");
        return 2;
    }
    bool to_pipe = std::strcmp(argv[1], "pipe") == 0;
    int ends[2] = {-1, -1};
    if (to_pipe && pipe(ends) != 0) {
        std::perror("pipe");
        return 2;
    }
    long long start = now_ns();
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        if (to_pipe) {
            dup2(ends[1], STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
        }
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    if (to_pipe) {
        close(ends[1]);
        static char sink[1 << 16];
        while (read(ends[0], sink, sizeof sink) > 0) {
        }
        close(ends[0]);
    }
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 2;
    }
    long long elapsed = now_ns() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_time: %s failed\n", argv[2]);
        return 1;
    }
    std::printf("%lld %ld\n", elapsed, usage.ru_maxrss);
    return 0;
}
