// What this process may still take, in bytes, by each limit that can make
// an allocation fail or get the process killed: the program's to measure,
// and its ledgers' to be told through their room hooks.
#ifndef UNJBIG_ROOM_H
#define UNJBIG_ROOM_H

#include "conversion/memory/ledger.h"

#include <cstddef>
#include <cstdint>

// SIZE_MAX where a limit does not apply.
struct memory_room {
    std::size_t machine = SIZE_MAX;       // physical memory, or a lower control group limit
    std::size_t address_space = SIZE_MAX; // RLIMIT_AS beyond what is mapped
    std::size_t data = SIZE_MAX;          // RLIMIT_DATA beyond the data in use
    std::size_t commit = SIZE_MAX;        // under strict overcommit, what is left to commit
};

// Reads the limits and what the process uses now. root prefixes the /proc
// and /sys files read ("" for the real ones). Where the use cannot be read
// (no /proc in a chroot or a minimal container) it is taken as what this
// tool maps when it starts, not as everything.
memory_room measure_memory_room(const char* root);

// What the tool maps and holds as data at its start, measured on a
// release build: the stand-ins for a use that cannot be read.
constexpr std::size_t assumed_mapped_bytes = 6u << 20;
constexpr std::size_t assumed_data_bytes = 1u << 20;

// Where the program's ledgers measure their room: the real /proc and /sys
// (""), or, for the tests, a made-up root, which makes the room tight;
// and, for the tests, a room where every charge fits, so that only the
// allocation net is left.
struct room_source {
    const char* proc_root = "";
    bool fits_everything = false;
};

// The room hooks of a ledger measured from source, which outlives the
// ledger: tight under RLIMIT_AS or RLIMIT_DATA, the capacity what every
// limit leaves beside what the run maps besides its charges.
ledger_room measured_room(const room_source& source);

#endif
