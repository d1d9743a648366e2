/*
 * Keeps one charge per share in shared memory and adds them up on demand, so there is no running
 * total for a dying process to leave wrong. The total and clear functions take the lock
 * themselves; the others and publish hooks do not, and rely on the ledger's lock and unlock hooks
 * around them.
 */
#include "cli/shared_account.h"

#include "conversion/memory/sizes.h"

#include <cerrno>

namespace {

// A lock whose holder died is taken over as it is: each share is whole.
void lock(shared_account& account)
{
    // EOWNERDEAD still grants the lock, but unlocking it without marking it consistent would make
    // it unusable for good.
    if (pthread_mutex_lock(&account.lock) == EOWNERDEAD)
        pthread_mutex_consistent(&account.lock);
}

// The sum of the shares but one (-1: of all).
std::size_t total_without(const shared_account& account, int left_out)
{
    std::size_t total = 0;
    for (int i = 0; i < shared_account_shares; ++i)
        if (i != left_out)
            total = size_plus(total, account.share[i]);
    return total;
}

account_share& share_of(void* context)
{
    return *static_cast<account_share*>(context);
}

}

bool shared_account_init(shared_account& account)
{
    // Written without the lock, which does not exist yet: no other process may use the account
    // before this returns.
    for (std::size_t& share : account.share)
        share = 0;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                pthread_mutex_init(&account.lock, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made;
}

std::size_t shared_account_total(shared_account& account)
{
    lock(account);
    const std::size_t total = total_without(account, -1);
    pthread_mutex_unlock(&account.lock);
    return total;
}

void shared_account_clear(shared_account& account, int share)
{
    lock(account);
    account.share[share] = 0;
    pthread_mutex_unlock(&account.lock);
}

ledger_account shared_account_hooks(account_share& share)
{
    ledger_account hooks;
    hooks.context = &share;
    hooks.lock = [](void* context) { lock(*share_of(context).account); };
    hooks.unlock = [](void* context) { pthread_mutex_unlock(&share_of(context).account->lock); };
    // With shares 30, 50 and 20, the ledger of share 1 gets 50.
    hooks.others = [](void* context) {
        const account_share& mine = share_of(context);
        return total_without(*mine.account, mine.share);
    };
    // Replaces the share, so charged is the ledger's whole sum: 40 and then 60 leaves 60.
    hooks.publish = [](void* context, std::size_t charged) {
        const account_share& mine = share_of(context);
        mine.account->share[mine.share] = charged;
    };
    return hooks;
}
