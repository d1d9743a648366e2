#include "cli/batch.h"

#include "cli/batch_inputs.h"
#include "cli/batch_worker.h"
#include "cli/files.h"
#include "cli/output_names.h"
#include "cli/shared_account.h"
#include "cli/signals.h"
#include "cli/stack.h"
#include "cli/texts.h"
#include "conversion/library/jbig_kit.h"
#include "conversion/workers/workers.h"
#include "raster/raster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

// A job slot: its worker process, the pipes to and from it, and the image
// in hand.
struct slot {
    pid_t pid = -1;
    int jobs = -1;    // write end: job messages
    int results = -1; // read end: result messages
    bool busy = false;
    // No other image was in flight at any time while this one was: a
    // memory refusal is then the image's own, as in a single run.
    bool alone = true;
    std::uint64_t job = 0;
    std::string input;
    char temporary[temporary_name_size] = {};
    bool left_out = false; // no worker could be started for it
};

struct supervisor {
    const command_line* line = nullptr;
    int folder = -1;
    std::uint64_t batch = 0;
    shared_account* account = nullptr;
    std::vector<slot> slots; // never resized once the workers start
    std::uint64_t total = 0;
    std::uint64_t jobs_sent = 0;
    std::uint64_t converted = 0;
    std::uint64_t failed = 0;
    int start_error = 0; // why the last worker that could not start did not
    // Images refused for memory while others were in flight: converted
    // again, each alone, once the others are done. At most one per slot.
    std::vector<std::string> alone_again;
};

// Each job slot's worker has a share of the memory account.
static_assert(most_jobs <= shared_account_shares);

// The batch the signal handlers look at (set while the workers run).
supervisor* running = nullptr;

// How long a worker is given to end when told to, before it is killed.
constexpr time_t grace_seconds = 5;

// Ends the workers: each is sent sent_signal, and SIGCONT should it be
// stopped, and waited for; one that has not ended after grace_seconds
// (stopped again, or stuck) is killed. Async-signal-safe.
void end_workers(supervisor& s, int sent_signal)
{
    for (slot& each : s.slots) {
        if (each.pid > 0) {
            kill(each.pid, sent_signal);
            kill(each.pid, SIGCONT);
        }
    }
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    const timespec pause {0, 1000000};
    for (;;) {
        bool left = false;
        for (slot& each : s.slots) {
            if (each.pid <= 0)
                continue;
            const pid_t ended = waitpid(each.pid, nullptr, WNOHANG);
            if (ended == each.pid || (ended < 0 && errno == ECHILD))
                each.pid = -1;
            else
                left = true;
        }
        if (!left)
            return;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - start.tv_sec >= grace_seconds) {
            for (slot& each : s.slots)
                if (each.pid > 0)
                    kill(each.pid, SIGKILL);
            killed = true;
        }
        nanosleep(&pause, nullptr);
    }
}

// On an ending signal (or the allocation net, signal 0): the workers are
// ended by the same signal (SIGTERM for 0) and waited for, so that none
// makes a file after this, and the temporary files of the images in
// flight are removed. Finished images stay. Async-signal-safe.
void stop_batch(int signal_number)
{
    supervisor* s = running;
    if (s == nullptr)
        return;
    end_workers(*s, signal_number != 0 ? signal_number : SIGTERM);
    for (slot& each : s->slots)
        if (each.busy)
            unlinkat(s->folder, each.temporary, 0);
}

std::uint64_t batch_word()
{
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<std::uint32_t>(std::time(nullptr)) * 2654435761u;
    return static_cast<std::uint64_t>(getpid()) << 32 | random;
}

// The output folder, made when missing (its parent must exist); -1 after
// a message.
int open_folder(const char* name)
{
    if (mkdir(name, 0777) != 0 && errno != EEXIST) {
        raster_error("Can't make output folder '%s': %s", name, std::strerror(errno));
        return -1;
    }
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        raster_error("Can't open output folder '%s': %s", name, std::strerror(errno));
    return fd;
}

// Every signal held off, the old mask kept in old.
void block_signals(sigset_t& old)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
}

bool start_worker(supervisor& s, std::size_t index)
{
    int to_worker[2];
    int from_worker[2];
    if (pipe2(to_worker, O_CLOEXEC) != 0)
        return false;
    if (pipe2(from_worker, O_CLOEXEC) != 0) {
        close(to_worker[0]);
        close(to_worker[1]);
        return false;
    }
    // No signal between the fork and the worker's own handlers: the
    // supervisor's would end the other workers. Nor in the supervisor
    // before the worker's pid is noted, for its handlers to end it.
    sigset_t old;
    block_signals(old);
    const pid_t pid = fork();
    if (pid == 0) {
        running = nullptr;
        signals_also(nullptr);
        for (const slot& other : s.slots) {
            if (other.pid > 0) {
                close(other.jobs);
                close(other.results);
            }
        }
        close(to_worker[1]);
        close(from_worker[0]);
        worker_setup setup;
        setup.line = s.line;
        setup.folder = s.folder;
        setup.batch = s.batch;
        setup.account = s.account;
        setup.share = static_cast<int>(index);
        setup.jobs = to_worker[0];
        setup.results = from_worker[1];
        setup.signal_mask = old;
        run_worker(setup);
    }
    const int error = errno;
    if (pid > 0) {
        slot& worker = s.slots[index];
        worker.pid = pid;
        worker.jobs = to_worker[1];
        worker.results = from_worker[0];
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(to_worker[0]);
    close(from_worker[1]);
    if (pid < 0) {
        close(to_worker[1]);
        close(from_worker[0]);
        errno = error;
        return false;
    }
    return true;
}

void show_progress(const supervisor& s)
{
    raster_progress_images(s.converted + s.failed, s.total, s.failed);
}

// The end of an image, said as a single run says it, naming the input.
void report(supervisor& s, const slot& worker, const result_message& result)
{
    if (result.end == image_end::converted) {
        ++s.converted;
        return;
    }
    ++s.failed;
    const char* input = worker.input.c_str();
    const command_line& line = *s.line;
    const std::string output =
        path_in(line.output_dir, std::string(output_stem(input)) +
                                     output_extension(line.format, result.graymap));
    switch (result.end) {
    case image_end::converted:
        break;
    case image_end::refused:
        print_image_failure(result.refusal, input);
        break;
    case image_end::open_failed:
        raster_progress_clear();
        errno = result.error;
        report_open_failure("input", input);
        break;
    case image_end::exists:
        raster_error("'%s': output file '%s' exists; --force replaces it", input, output.c_str());
        break;
    case image_end::temporary_failed:
        raster_error("'%s': Can't open output file '%s': %s", input,
                     path_in(line.output_dir, worker.temporary).c_str(),
                     std::strerror(result.error));
        break;
    case image_end::publish_failed:
        print_image_failure(refused(failure_kind::write_error,
                                    static_cast<std::uint64_t>(result.error)),
                            input);
        break;
    }
}

bool memory_refusal(const result_message& result)
{
    return result.end == image_end::refused && result.refusal.why == failure_kind::decoder &&
           result.refusal.value == static_cast<std::uint64_t>(JBG_ENOMEM);
}

void finish(supervisor& s, slot& worker, const result_message& result)
{
    worker.busy = false;
    if (memory_refusal(result) && !worker.alone)
        s.alone_again.push_back(worker.input);
    else
        report(s, worker, result);
    show_progress(s);
}

// A worker that ended: reaped, its share of the account and its
// temporary file cleared, and the image it was on reported by how it
// ended. It is started again when next needed.
void worker_ended(supervisor& s, std::size_t index)
{
    slot& worker = s.slots[index];
    // Waited for with signals let through, then reaped and forgotten with
    // them held off: a handler never sends a signal to the pid of a
    // process that is gone, which the system may have given to another.
    siginfo_t ended {};
    while (waitid(P_PID, static_cast<id_t>(worker.pid), &ended, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    sigset_t old;
    block_signals(old);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(worker.jobs);
    close(worker.results);
    if (s.account != nullptr)
        shared_account_clear(*s.account, static_cast<int>(index));
    if (!worker.busy)
        return;
    unlinkat(s.folder, worker.temporary, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        // The allocation net: JBIG-KIT's abort() after a failed allocation.
        result_message result;
        result.end = image_end::refused;
        result.refusal = no_memory();
        finish(s, worker, result);
        return;
    }
    worker.busy = false;
    ++s.failed;
    if (WIFSIGNALED(status))
        raster_error("'%s': killed by signal %d (%s)", worker.input.c_str(), WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    else
        raster_error("'%s': the conversion ended with status %d", worker.input.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    show_progress(s);
}

// Waits until at least one image in flight ends (or a quarter second,
// for the progress line).
void collect(supervisor& s)
{
    std::vector<pollfd> watched;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
        if (s.slots[i].busy) {
            watched.push_back({s.slots[i].results, POLLIN, 0});
            which.push_back(i);
        }
    }
    if (watched.empty())
        return;
    if (poll(watched.data(), watched.size(), 250) <= 0) {
        show_progress(s);
        return;
    }
    for (std::size_t k = 0; k < watched.size(); ++k) {
        if (watched[k].revents == 0)
            continue;
        slot& worker = s.slots[which[k]];
        result_message result;
        if (read_exactly(worker.results, &result, sizeof result) && result.job == worker.job)
            finish(s, worker, result);
        else
            worker_ended(s, which[k]);
    }
}

bool any_busy(const supervisor& s)
{
    for (const slot& each : s.slots)
        if (each.busy)
            return true;
    return false;
}

void wait_all(supervisor& s)
{
    while (any_busy(s))
        collect(s);
}

// Hands the input to the idle worker of slot index, starting one when
// the slot has none; false, the image not taken, when no worker can be
// started there: the slot is then left out, and said the first time.
bool hand(supervisor& s, std::size_t index, const std::string& input)
{
    slot& worker = s.slots[index];
    job_message job;
    job.job = ++s.jobs_sent;
    job.length = static_cast<std::uint32_t>(input.size());
    worker.input = input;
    worker.job = job.job;
    temporary_name(worker.temporary, s.batch, job.job);
    // A worker that ended while idle shows as a failed write: start
    // another and send again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (worker.pid < 0 && !start_worker(s, index)) {
            const int error = errno;
            if (s.start_error == 0)
                raster_error("cannot start a worker process: %s", std::strerror(error));
            s.start_error = error;
            worker.left_out = true;
            return false;
        }
        const bool others = any_busy(s);
        for (slot& each : s.slots)
            if (each.busy && others)
                each.alone = false;
        worker.alone = !others;
        worker.busy = true;
        if (write_exactly(worker.jobs, &job, sizeof job) &&
            write_exactly(worker.jobs, input.data(), input.size()))
            return true;
        worker.busy = false;
        worker_ended(s, index);
    }
    ++s.failed;
    raster_error("cannot hand '%s' to a worker process", input.c_str());
    show_progress(s);
    return true;
}

// Hands the input to a worker: an idle one, or one started in a free
// slot, or else the first to be done with its image. The batch goes on
// with the workers that could be started; an image that none can take
// (none runs, and none starts) is failed and named.
void send(supervisor& s, const std::string& input)
{
    for (;;) {
        for (std::size_t i = 0; i < s.slots.size(); ++i)
            if (!s.slots[i].busy && !s.slots[i].left_out && hand(s, i, input))
                return;
        if (any_busy(s)) {
            collect(s);
            continue;
        }
        // No worker runs: one more try, as what kept them from starting
        // may have passed.
        s.slots[0].left_out = false;
        if (hand(s, 0, input))
            return;
        ++s.failed;
        raster_error("'%s': cannot start a worker process: %s", input.c_str(),
                     std::strerror(s.start_error));
        show_progress(s);
        return;
    }
}

// Converts, each alone, the images refused for memory beside others.
void convert_alone_again(supervisor& s)
{
    while (!s.alone_again.empty()) {
        wait_all(s);
        std::string input = std::move(s.alone_again.front());
        s.alone_again.erase(s.alone_again.begin());
        send(s, input);
        wait_all(s);
    }
}

void dispatch(void* context, const char* name, bool too_long)
{
    supervisor& s = *static_cast<supervisor*>(context);
    if (too_long) {
        ++s.failed;
        raster_progress_clear();
        errno = ENAMETOOLONG;
        report_open_failure("input", name);
        show_progress(s);
        return;
    }
    convert_alone_again(s);
    send(s, name);
}

void say_summary(const supervisor& s)
{
    char text[160];
    if (s.total == 0) {
        raster_note("no images to convert");
        return;
    }
    int length = std::snprintf(text, sizeof text, "%llu of %llu images converted",
                               static_cast<unsigned long long>(s.converted),
                               static_cast<unsigned long long>(s.total));
    if (s.failed != 0 && length > 0 && static_cast<std::size_t>(length) < sizeof text)
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                      ", %llu failed", static_cast<unsigned long long>(s.failed));
    raster_note(text);
}

// The batch's refusal to start for want of memory, written with write(2)
// alone: with next to no stack left, formatting takes stack of its own.
void refuse_to_start()
{
    for (const char* piece : {raster_program(), ": cannot start the batch: ",
                              decoder_text(no_memory().value), "\n"})
        write_text(piece);
}

int convert_all(supervisor& s, const batch_inputs& inputs)
{
    int error = 0;
    bool out_of_memory = false;
    try {
        error = for_each_input(inputs, dispatch, &s);
        do {
            wait_all(s);
            convert_alone_again(s);
        } while (any_busy(s) || !s.alone_again.empty());
    } catch (const std::bad_alloc&) {
        // The supervisor cannot go on: the images in flight are stopped
        // as a signal stops them, and every image not converted counts
        // as failed.
        out_of_memory = true;
        sigset_t old;
        block_signals(old);
        stop_batch(0);
        running = nullptr;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        s.failed = s.total - s.converted;
    }
    running = nullptr;
    for (slot& each : s.slots) {
        if (each.pid > 0) {
            close(each.jobs);
            close(each.results);
            while (waitpid(each.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            each.pid = -1;
        }
    }
    raster_progress_clear();
    if (error != 0)
        report_list_error(inputs, error);
    if (out_of_memory)
        raster_error("cannot go on with the batch: %s", decoder_text(no_memory().value));
    say_summary(s);
    return error == 0 && s.converted == s.total ? 0 : 1;
}

// Whether a check of the inputs refuses the batch: the list could not be
// read (error), or found of the total inputs would do what the check
// looks for; said either way.
bool check_refuses(const batch_inputs& inputs, int error, std::uint64_t found,
                   std::uint64_t total, const char* what)
{
    if (error != 0) {
        report_list_error(inputs, error);
        return true;
    }
    if (found == 0)
        return false;
    raster_error("%llu of %llu inputs would %s; nothing converted",
                 static_cast<unsigned long long>(found), static_cast<unsigned long long>(total),
                 what);
    return true;
}

int start_batch(const command_line& line, int argc, char** argv)
{
    if (codec_missing(line.format))
        return 1;
    batch_inputs inputs;
    if (!open_batch_inputs(line, argc, argv, inputs))
        return 1;
    std::uint64_t total = 0;
    std::uint64_t collisions = 0;
    int error = check_batch_inputs(inputs, line.output_dir, line.format, total, collisions);
    if (check_refuses(inputs, error, collisions, total, "write the output of another"))
        return 1;
    if (line.force) {
        std::uint64_t replaced = 0;
        error = check_no_input_replaced(inputs, line.output_dir, line.format, replaced);
        if (check_refuses(inputs, error, replaced, total, "replace one of the inputs"))
            return 1;
    }

    supervisor s;
    s.line = &line;
    s.total = total;
    s.folder = open_folder(line.output_dir);
    if (s.folder < 0)
        return 1;
    s.batch = batch_word();
    void* shared = mmap(nullptr, sizeof(shared_account), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
        s.account = new (shared) shared_account;
        if (!shared_account_init(*s.account))
            s.account = nullptr;
    }
    std::uint64_t jobs = line.jobs != 0 ? line.jobs : static_cast<unsigned>(usable_processors());
    if (jobs > most_jobs)
        jobs = most_jobs;
    if (jobs > total)
        jobs = total;
    s.slots.resize(jobs > 0 ? static_cast<std::size_t>(jobs) : 1);

    signals_install();
    signals_also(stop_batch);
    // A worker that ended shows as a failed write to its pipe.
    signal(SIGPIPE, SIG_IGN);
    running = &s;
    show_progress(s);
    return convert_all(s, inputs);
}

}

int run_batch(const command_line& line, int argc, char** argv)
{
    if (int status = answer_without_files(line); status >= 0)
        return status;
    if (line.usage_error_at != 0) {
        print_usage_error(line.program_name);
        return 1;
    }
    // A stack limit that leaves less than the batch takes is refused now,
    // not met by SIGSEGV halfway (a worker's conversion is refused image
    // by image, as in a single run, when it leaves less than that takes).
    if (stack_room() < batch_stack_bytes) {
        refuse_to_start();
        return 1;
    }
    try {
        return start_batch(line, argc, argv);
    } catch (const std::bad_alloc&) {
        refuse_to_start();
        return 1;
    }
}
