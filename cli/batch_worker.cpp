#include "cli/batch_worker.h"

#include "cli/allocation_net.h"
#include "cli/stack.h"
#include "cli/output_names.h"
#include "cli/room.h"
#include "cli/signals.h"
#include "cli/test_hooks.h"
#include "conversion/header/bih.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// What the worker's handlers need besides the file the library writes
// (cli/signals.h): the temporary file it is, by name.
int folder_for_handlers = -1;
char temporary_in_use[temporary_name_size] = {};

// Removes the temporary file of the image in hand: on an ending signal,
// and before the allocation net ends the worker.
void remove_temporary(int)
{
    if (temporary_in_use[0] != '\0')
        unlinkat(folder_for_handlers, temporary_in_use, 0);
}

void take_back_before_exit()
{
    signals_take_back_output();
}

// Whether a PGM image (several planes and no -p) comes of the input, by
// its header: false, with known false, when the header cannot be read
// without consuming it (a pipe) or is not whole.
bool header_says_graymap(int input, const run_settings& settings, bool& known)
{
    unsigned char header[bih_size];
    known = pread(input, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    return known && read_bih(header).planes > 1 && settings.selected_plane < 0;
}

// Whether the output written is a PGM image, by its first bytes (P5, or
// P2 in the plain form).
bool written_graymap(int output)
{
    char magic[2] = {};
    return pread(output, magic, sizeof magic, 0) == 2 && magic[0] == 'P' &&
           (magic[1] == '5' || magic[1] == '2');
}

bool exists_in(int folder, const std::string& name)
{
    struct stat info {};
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives the complete temporary file its output name. Without --force a
// name that exists is never replaced, however close the race: the
// rename refuses to, or, on a file system without that rename, a hard
// link, which never replaces either. 0, or the errno (EEXIST: it exists).
int publish(int folder, const char* temporary, const std::string& name, bool force)
{
    if (force)
        return renameat(folder, temporary, folder, name.c_str()) == 0 ? 0 : errno;
    if (renameat2(folder, temporary, folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (linkat(folder, temporary, folder, name.c_str(), 0) != 0)
        return errno;
    unlinkat(folder, temporary, 0);
    return 0;
}

result_message convert_one(const worker_setup& setup, std::uint64_t job, const char* input_name)
{
    const command_line& line = *setup.line;
    result_message result;
    result.job = job;
    const int input = open(input_name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat input_stat {};
    if (input >= 0 && fstat(input, &input_stat) == 0 && S_ISDIR(input_stat.st_mode)) {
        close(input);
        result.end = image_end::open_failed;
        result.error = EISDIR;
        return result;
    }
    if (input < 0) {
        result.end = image_end::open_failed;
        result.error = errno;
        return result;
    }
    const std::string stem(output_stem(input_name));
    // Looked at first, so that an image whose output is there is not
    // converted for nothing; publish() has the last word.
    bool known = line.format != image_format::pnm;
    bool graymap = known ? false : header_says_graymap(input, line.settings, known);
    if (known && !line.force && exists_in(setup.folder, stem + output_extension(line.format, graymap))) {
        close(input);
        result.end = image_end::exists;
        result.graymap = graymap;
        return result;
    }

    temporary_name(temporary_in_use, setup.batch, job);
    const int output = openat(setup.folder, temporary_in_use,
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (output < 0) {
        result.end = image_end::temporary_failed;
        result.error = errno;
        temporary_in_use[0] = '\0';
        close(input);
        return result;
    }

    const room_source room {test_hook_proc_root(), test_hook_ledger_off()};
    memory_ledger ledger;
    ledger.allocate = allocate_unwatched;
    ledger.release = release_unwatched;
    ledger.room = measured_room(room);
    account_share share {setup.account, setup.share};
    if (setup.account != nullptr)
        ledger.account = shared_account_hooks(share);

    conversion_request request;
    request.settings = line.settings;
    request.format = line.format;
    request.plain = line.plain;
    request.input = input;
    request.input_name = input_name;
    request.output = output;
    request.output_named = true;
    signals_watch_output(request.callbacks);
    if (test_hook_logs_paths)
        request.callbacks.path_taken = test_hook_log_path;
    if (test_hook_crashes(input_name))
        request.callbacks.progress = test_hook_crash;
    request.full_decoder_only = test_hook_full_decoder_only();
    // As in a single run: a stack limit that leaves less than a
    // conversion takes is the memory refusal, not a crash of the worker.
    outcome converted = stack_room() < conversion_stack_bytes ? no_memory()
                                                              : convert_image(request, ledger);
    close(input);
    if (converted.result == verdict::done)
        graymap = written_graymap(output);
    if (close(output) != 0 && converted.result == verdict::done)
        converted = refused(failure_kind::write_error, static_cast<std::uint64_t>(errno));

    int error = 0;
    if (converted.result == verdict::done) {
        error = publish(setup.folder, temporary_in_use,
                        stem + output_extension(line.format, graymap), line.force);
        result.graymap = graymap;
        if (error == EEXIST)
            result.end = image_end::exists;
        else if (error != 0)
            result.end = image_end::publish_failed;
    } else {
        result.end = image_end::refused;
        result.refusal = converted;
    }
    result.error = error;
    if (converted.result != verdict::done || error != 0)
        unlinkat(setup.folder, temporary_in_use, 0);
    temporary_in_use[0] = '\0';
    return result;
}

}

void run_worker(const worker_setup& setup)
{
    folder_for_handlers = setup.folder;
    temporary_in_use[0] = '\0';
    signals_install();
    signals_also(remove_temporary);
    // A supervisor that dies, even by SIGKILL, takes its workers along,
    // each removing its temporary file.
    const pid_t supervisor = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor)
        _exit(0);
    // JBIG-KIT's abort() on a failed allocation: the temporary file
    // removed, and status 1, which the supervisor reads as the memory
    // refusal of the image in hand.
    allocation_net_install("", take_back_before_exit);
    sigprocmask(SIG_SETMASK, &setup.signal_mask, nullptr);

    char name[PATH_MAX + 1];
    for (;;) {
        job_message job;
        if (!read_exactly(setup.jobs, &job, sizeof job) || job.length > PATH_MAX ||
            !read_exactly(setup.jobs, name, job.length))
            _exit(0);
        name[job.length] = '\0';
        result_message result;
        try {
            result = convert_one(setup, job.job, name);
        } catch (const std::bad_alloc&) {
            remove_temporary(0);
            temporary_in_use[0] = '\0';
            result = result_message {};
            result.job = job.job;
            result.end = image_end::refused;
            result.refusal = no_memory();
        }
        if (!write_exactly(setup.results, &result, sizeof result))
            _exit(0);
    }
}
