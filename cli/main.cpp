// unjbig: converts one JBIG bi-level image entity to PBM or PGM, PNG or
// TIFF.
//
// The run: read the command line, open the files, look at the header and
// choose a decoding path, act on its outcome -- a path that gives the
// image back hands the same bytes to the full decoder's run -- and end
// with the output committed, or taken back and a message.
#include "cli/files.h"
#include "cli/texts.h"
#include "conversion/decode/paths.h"
#include "conversion/formats/codec_libraries.h"
#include "conversion/memory/allocation_net.h"
#include "raster/raster.h"
#include "testing/test_hooks.h"

#include <signal.h>

#include <cstdio>
#include <new>

namespace {

// The allocation net's last words: the output taken back, and a clean
// line for the message.
void before_memory_exit()
{
    output_take_back_on_signal();
    raster_progress_clear_on_signal();
}

void log_path(path_kind path, const outcome& result)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s%s", path_name(path),
                  result.result == verdict::give_back ? " gave back" : "");
    test_hook_log_path(line);
}

outcome convert(run_context& run)
{
    unsigned char first[bih_size];
    bool whole = input_peek(run.input, run.ledger, first, bih_size) == bih_size;
    bih header = read_bih(first);
    path_kind path = choose_path(whole ? &header : nullptr, run.settings);
    outcome result;
    switch (path) {
    case path_kind::line:
        result = run_line_path(run, header);
        break;
    case path_kind::layers:
        result = run_layers_path(run, header);
        break;
    case path_kind::planes:
        result = run_planes_path(run, header);
        break;
    case path_kind::full_decoder:
        result = run_full_decoder(run);
        break;
    }
    log_path(path, result);
    if (result.result != verdict::give_back)
        return result;
    if (!output_take_back(run.output))
        return refused(failure_kind::write_error, static_cast<std::uint64_t>(run.output.error));
    if (!input_rewind(run.input))
        return refused(failure_kind::read_error);
    result = run_full_decoder(run);
    log_path(path_kind::full_decoder, result);
    return result;
}

int run_tool(int argc, char** argv, const char*& input_name)
{
    command_line line = parse_command_line(argc, argv);
    raster_init(line.program_name, line.plain, line.quiet);
    run_files files;
    int status = open_files(line, files);
    if (status >= 0)
        return status;
    input_name = files.input_name;

    memory_ledger ledger;
    input_source input;
    input_open(input, files.input, files.input_name);
    output_target output;
    output_open(output, files.output, files.output_named, ledger);
    static char memory_refusal[8192];
    format_memory_refusal(memory_refusal, sizeof memory_refusal, files.input_name);
    allocation_net_install(memory_refusal, before_memory_exit);

    // The libraries PNG and TIFF output need are loaded now, so that one
    // that is missing is said before anything is decoded.
    if ((line.format == image_format::png && png_library() == nullptr) ||
        (line.format == image_format::tiff && zlib_library() == nullptr)) {
        raster_error("cannot write %s images: %s", line.format == image_format::png ? "PNG" : "TIFF",
                     codec_library_error());
        return 1;
    }
    unsigned char block[read_block_size];
    run_context run {line.settings, ledger, input, output, line.format, block};
    outcome result = convert(run);
    if (result.result == verdict::done) {
        int error = output_commit(output);
        if (error == 0)
            return 0;
        result = refused(failure_kind::write_error, static_cast<std::uint64_t>(error));
    } else {
        output_take_back(output);
    }
    print_failure(result, files.input_name);
    return 1;
}

}

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    // A write past the file-size limit is an ordinary failed write.
    signal(SIGXFSZ, SIG_IGN);
    const char* input_name = "<stdin>";
    try {
        return run_tool(argc, argv, input_name);
    } catch (const std::bad_alloc&) {
        // Whatever the run held is gone with its frames; an output it
        // wrote into is emptied.
        output_take_back_on_signal();
        print_failure(refused(failure_kind::decoder, JBG_ENOMEM), input_name);
        return 1;
    }
}
