// A batch's worker process: forked by the supervisor (cli/batch.h), it
// converts the images the supervisor sends it one after another, each
// exactly as a single run converts it, and reports each one's end. An
// image is written to a temporary file in the output folder and renamed
// to its output name only when complete.
#ifndef UNJBIG_BATCH_WORKER_H
#define UNJBIG_BATCH_WORKER_H

#include "cli/command_line.h"
#include "cli/exactly.h"
#include "cli/shared_account.h"
#include "conversion/conversion.h"
#include "conversion/memory/ledger.h"

#include <signal.h>

#include <cstdint>

// Supervisor to worker: a job, then length bytes of the input's name.
struct job_message {
    std::uint64_t job = 0; // its number in the batch, which names its temporary file
    std::uint32_t length = 0;
};

// How an image ended.
enum class image_end : std::uint8_t {
    converted,
    refused,          // the conversion's outcome says why
    open_failed,      // the input could not be opened: error
    exists,           // the output exists and --force was not given
    temporary_failed, // the temporary file could not be made: error
    publish_failed,   // renaming it to the output's name failed: error
};

// Worker to supervisor, one per job (smaller than PIPE_BUF).
struct result_message {
    std::uint64_t job = 0;
    image_end end = image_end::converted;
    bool graymap = false; // the output is a PGM image (.pgm)
    int error = 0;
    outcome refusal;
};

struct worker_setup {
    const command_line* line = nullptr;
    int folder = -1;           // the output folder
    std::uint64_t batch = 0;   // names the temporary files
    shared_account* account = nullptr;
    int share = 0;             // this worker's share of the account
    int jobs = -1;             // reads job messages
    int results = -1;          // writes result messages
    sigset_t signal_mask {};   // the signals to let through once set up
};

// The worker's life: jobs until the supervisor closes their pipe.
[[noreturn]] void run_worker(const worker_setup& setup);

#endif
