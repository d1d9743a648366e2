// unjbig: converts one JBIG bi-level image entity to PBM or PGM, PNG or
// TIFF.
//
// The program: read the command line, open the files, set up the
// process (its signals, the allocation net, the memory ledger), have the
// conversion library convert the image, and end with the output closed,
// or a message and status 1.
#include "cli/allocation_net.h"
#include "cli/batch.h"
#include "cli/files.h"
#include "cli/room.h"
#include "cli/signals.h"
#include "cli/stack.h"
#include "cli/test_hooks.h"
#include "cli/texts.h"
#include "conversion/conversion.h"
#include "raster/raster.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

// The input's file and the notes and progress the library reports.
void note(void*, const char* text)
{
    raster_note(text);
}

void progress(void* input, std::size_t bytes)
{
    raster_progress(static_cast<std::FILE*>(input), bytes);
}

// Closes the output the library committed the image to: a close that
// fails lost the image.
outcome close_output(const run_files& files)
{
    errno = 0;
    if (std::fclose(files.output) == 0)
        return done();
    return refused(failure_kind::write_error, static_cast<std::uint64_t>(errno));
}

// The conversion, the output closed, the message of a failure: the
// status.
int convert(const conversion_request& request, memory_ledger& ledger, const run_files& files)
{
    outcome result = convert_image(request, ledger);
    if (result.result == verdict::done)
        result = close_output(files);
    if (result.result == verdict::done)
        return 0;
    print_failure(result, files.input_name);
    return 1;
}

// Whether the command line asks for a conversion: no help, version,
// usage error or header report first.
bool converts(const command_line& line)
{
    return !line.help && !line.version && !line.early_usage_error && line.usage_error_at == 0 &&
           !(line.input_taken && line.report_header);
}

// The memory refusal for a stack too small to convert in, written with
// write(2) alone: no formatting, which takes stack of its own.
void refuse_stack(const command_line& line)
{
    const char* name = line.input_name != nullptr ? line.input_name : "<stdin>";
    for (const char* piece : {raster_program(), ": Problem with input file '", name, "': ",
                              decoder_text(no_memory().value), "\n"})
        write_text(piece);
}

// Everything of a single run after the command line: the files opened,
// the process set up, the image converted. Not inlined: the stack check
// before it counts its frame among what a conversion takes.
[[gnu::noinline]] int convert_files(const command_line& line, const char*& input_name)
{
    run_files files;
    int status = open_files(line, files);
    if (status >= 0)
        return status;
    input_name = files.input_name;
    // The libraries PNG and TIFF output need are loaded first, so that one
    // that is missing is said before anything is decoded.
    if (codec_missing(line.format))
        return 1;

    signals_install();
    // The program's name, a path's worth of input name and the text.
    static char memory_refusal[4096 + 256];
    format_memory_refusal(memory_refusal, sizeof memory_refusal, files.input_name);
    allocation_net_install(memory_refusal, signals_take_back_output);

    const room_source room {test_hook_proc_root(), test_hook_ledger_off()};
    memory_ledger ledger;
    ledger.allocate = allocate_unwatched;
    ledger.release = release_unwatched;
    ledger.room = measured_room(room);
    if (test_hook_stack_measured())
        ledger.worker_ended = test_hook_worker_ended;

    conversion_request request;
    request.settings = line.settings;
    request.format = line.format;
    request.plain = line.plain;
    request.input = fileno(files.input);
    request.input_name = files.input_name;
    request.output = fileno(files.output);
    request.output_named = files.output_named;
    request.callbacks.context = files.input;
    request.callbacks.note = note;
    request.callbacks.progress = progress;
    signals_watch_output(request.callbacks);
    if (test_hook_logs_paths)
        request.callbacks.path_taken = test_hook_log_path;
    request.full_decoder_only = test_hook_full_decoder_only();
    return convert(request, ledger, files);
}

int run_tool(int argc, char** argv, const char*& input_name)
{
    command_line line = parse_command_line(argc, argv);
    raster_init(line.program_name, line.quiet);
    if (line.output_dir != nullptr)
        return run_batch(line, argc, argv);
    if (!converts(line))
        return convert_files(line, input_name);
    // A stack limit that leaves less than a conversion, its setting up and
    // its message take is refused now, not met by SIGSEGV halfway.
    if (stack_room() < conversion_stack_bytes) {
        refuse_stack(line);
        return 1;
    }
    if (test_hook_stack_measured())
        test_hook_paint_stack();
    int status = convert_files(line, input_name);
    test_hook_report_stack();
    return status;
}

}

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    // One heap for every thread: the library's decoders that the planes
    // path starts on worker threads allocate there, where the ledger's
    // room counts, not in heaps of their own that reserve address space.
    mallopt(M_ARENA_MAX, 1);
    const char* input_name = "<stdin>";
    try {
        return run_tool(argc, argv, input_name);
    } catch (const std::bad_alloc&) {
        // Whatever the run held is gone with its frames; an output it
        // wrote into is emptied.
        signals_take_back_output();
        print_failure(no_memory(), input_name);
        return 1;
    }
}
