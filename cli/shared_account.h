// The batch's memory account: one that the ledgers of its worker
// processes share, each converting its own image, placed in memory they
// all map. Each ledger publishes its charges as its share, through the
// account hooks the program gives it; the machine's room is judged by the
// sum of the shares, the limits of a process (RLIMIT_AS, RLIMIT_DATA) by
// its own ledger. The lock is process-shared and robust: a process that
// dies holding it does not stop the others, and each share is one word,
// so that a share is never left half-written.
#ifndef UNJBIG_SHARED_ACCOUNT_H
#define UNJBIG_SHARED_ACCOUNT_H

#include "conversion/memory/ledger.h"

#include <pthread.h>

#include <cstddef>

constexpr int shared_account_shares = 1024;

struct shared_account {
    pthread_mutex_t lock;
    std::size_t share[shared_account_shares];
};

// Sets up an account, every share 0, in memory the processes will share
// (MAP_SHARED); false when the lock cannot be made.
bool shared_account_init(shared_account& account);

// The sum of the shares.
std::size_t shared_account_total(shared_account& account);

// Forgets a share whose process ended without giving it back.
void shared_account_clear(shared_account& account, int share);

// A ledger's share of an account (0 .. shared_account_shares - 1).
struct account_share {
    shared_account* account = nullptr;
    int share = 0;
};

// The hooks through which a ledger charges its share; share outlives the
// ledger.
ledger_account shared_account_hooks(account_share& share);

#endif
