// One memory account shared by the ledgers of several processes (a
// batch's workers): the machine's room is measured against the sum of
// their charges, a share whose process died can be cleared, and a
// process that dies holding the account's lock does not stop the others.
#include "cli/room.h"
#include "cli/shared_account.h"
#include "conversion/memory/ledger.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t mib = 1u << 20;

// A made-up root whose control group holds 64 MiB, where the program's
// ledgers measure their room.
struct root_of_64_mib {
    // source.proc_root points into this string's own buffer, so the string must neither change nor
    // move while the source is in use; that is why copying is deleted below.
    std::string path = scratch_directory();
    room_source source;
    root_of_64_mib()
    {
        // Parents come before their children, because mkdir creates one level at a time.
        for (const char* dir : {"/proc", "/proc/self", "/sys", "/sys/fs", "/sys/fs/cgroup"})
            mkdir((path + dir).c_str(), 0755);
        // In the cgroup v2 format this line puts the process in the root group, so its limit is
        // the memory.max directly under /sys/fs/cgroup.
        write_file(path + "/proc/self/cgroup", "0::/\n");
        write_file(path + "/sys/fs/cgroup/memory.max", std::to_string(64 * mib) + "\n");
        source.proc_root = path.c_str();
    }
    root_of_64_mib(const root_of_64_mib&) = delete;
    root_of_64_mib& operator=(const root_of_64_mib&) = delete;
};

// The mapping is shared and anonymous, so a child made by fork works on the same pages as its
// parent, where ordinary memory would split into private copies. Returns null when either the
// mapping or the account's initialisation fails, which the tests check before going on.
shared_account* new_shared_account()
{
    void* memory = mmap(nullptr, sizeof(shared_account), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto* account = new (memory) shared_account;
    return shared_account_init(*account) ? account : nullptr;
}

// Gives the ledger both of its limits: the room measured under the made-up root, and the charges
// of the other shares on the same account. Each ledger needs a share with an index of its own.
void join(memory_ledger& ledger, const root_of_64_mib& root, account_share& share)
{
    ledger.room = measured_room(root.source);
    ledger.account = shared_account_hooks(share);
}

// The room is 64 MiB. With a at 40, another 40 for b would make 80 and is refused, while 10 makes
// 50 and fits. Once a gives its 40 back, b can grow from 10 to 50.
TEST(SharedAccount, TheMachineHoldsTheSumOfTheShares)
{
    const root_of_64_mib root;
    shared_account* account = new_shared_account();
    ASSERT_NE(account, nullptr);
    memory_ledger a, b;
    account_share a_share {account, 0};
    join(a, root, a_share);
    account_share b_share {account, 1};
    join(b, root, b_share);
    ASSERT_TRUE(ledger_charge(a, 40 * mib));
    EXPECT_FALSE(ledger_charge(b, 40 * mib)) << "beside the other's 40 MiB";
    EXPECT_TRUE(ledger_charge(b, 10 * mib));
    // 40 + 10: the refused charge has left nothing behind on the account.
    EXPECT_EQ(shared_account_total(*account), 50 * mib);
    ledger_release(a, 40 * mib);
    EXPECT_TRUE(ledger_charge(b, 40 * mib)) << "alone, with the other's given back";
    EXPECT_EQ(shared_account_total(*account), 50 * mib);

    // Alone, the same ledger fits what it fits beside nothing.
    memory_ledger alone;
    // No account is attached here, so the 50 MiB still charged there does not count: 60 fits in
    // 64, and 70 would not.
    alone.room = measured_room(root.source);
    EXPECT_TRUE(ledger_charge(alone, 60 * mib));
    EXPECT_FALSE(ledger_charge(alone, 10 * mib));
}

TEST(SharedAccount, AShareLeftByADeadProcessIsCleared)
{
    const root_of_64_mib root;
    shared_account* account = new_shared_account();
    ASSERT_NE(account, nullptr);
    pid_t child = fork();
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent's test result. _exit also skips the ledger's destructor and the test framework's
    // shutdown, so the 40 MiB stays charged as after a sudden death.
    if (child == 0) {
        memory_ledger ledger;
        account_share ledger_share {account, 1};
        join(ledger, root, ledger_share);
        _exit(ledger_charge(ledger, 40 * mib) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    memory_ledger ledger;
    account_share ledger_share {account, 0};
    join(ledger, root, ledger_share);
    // The child has been reaped, yet its 40 MiB still counts: 40 + 40 is over 64 until share 1,
    // the one it used, is cleared.
    EXPECT_FALSE(ledger_charge(ledger, 40 * mib));
    shared_account_clear(*account, 1);
    EXPECT_TRUE(ledger_charge(ledger, 40 * mib));
}

TEST(SharedAccount, ALockHolderThatDiesStopsNoOne)
{
    const root_of_64_mib root;
    shared_account* account = new_shared_account();
    ASSERT_NE(account, nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The child exits with the mutex still locked. With a mutex that is not robust, the
        // parent's charge below would block forever, so a regression here shows as a hang and not
        // as a failed expectation.
        pthread_mutex_lock(&account->lock);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    memory_ledger ledger;
    account_share ledger_share {account, 0};
    join(ledger, root, ledger_share);
    EXPECT_TRUE(ledger_charge(ledger, mib));
    // The charge was also published, so the account still works after the lock is recovered.
    EXPECT_EQ(shared_account_total(*account), mib);
}

// The ledger's side of the account: what the others hold is read with the
// account's lock held, and a charge is judged and published under that
// same hold, so that two processes never both take the last of the room.
struct recorded_account {
    // Set and cleared by the lock and unlock hooks, so the other two hooks can tell whether they
    // are called between them.
    bool held = false;
    std::string calls;
    std::size_t others = 0;
};

// The lambdas capture nothing and reach the record through context, so the record must outlive the
// ledger's use of these hooks.
ledger_account recording(recorded_account& record)
{
    ledger_account hooks;
    hooks.context = &record;
    hooks.lock = [](void* context) {
        static_cast<recorded_account*>(context)->calls += "lock";
        static_cast<recorded_account*>(context)->held = true;
    };
    hooks.unlock = [](void* context) {
        static_cast<recorded_account*>(context)->calls += " unlock";
        static_cast<recorded_account*>(context)->held = false;
    };
    hooks.others = [](void* context) {
        auto& r = *static_cast<recorded_account*>(context);
        // A call made without the lock is logged under another text, which makes the comparison
        // with the expected calls fail.
        r.calls += r.held ? " others" : " others(unlocked)";
        return r.others;
    };
    hooks.publish = [](void* context, std::size_t charged) {
        auto& r = *static_cast<recorded_account*>(context);
        // Logs the ledger's whole charge in MiB, not the latest change: 3 added to 2 is logged as
        // 5.
        r.calls += (r.held ? " publish " : " publish(unlocked) ") + std::to_string(charged / mib);
    };
    return hooks;
}

struct account_case {
    const char* name;
    std::size_t others;
    bool (*step)(memory_ledger& ledger); // on a ledger holding 2 MiB
    bool result;
    const char* calls;
};

TEST(SharedAccount, TheLedgerReadsAndPublishesUnderTheLock)
{
    // Each ledger starts at 2 MiB of 64. Adding 3 gives 5 and fits alone, but beside 60 it gives
    // 65, so nothing is published. A fit only asks, and publishes nothing even when the answer is
    // yes. A release needs no look at the others, so it succeeds beside 60 and publishes the
    // remaining 1.
    const std::vector<account_case> cases = {
        {"a charge that fits", 0, [](memory_ledger& l) { return ledger_charge(l, 3 * mib); }, true,
         "lock others publish 5 unlock"},
        {"a charge beside too much", 60 * mib,
         [](memory_ledger& l) { return ledger_charge(l, 3 * mib); }, false, "lock others unlock"},
        {"a fit", 0, [](memory_ledger& l) { return ledger_fits(l, 3 * mib); }, true,
         "lock others unlock"},
        {"a release", 60 * mib,
         [](memory_ledger& l) {
             ledger_release(l, mib);
             return true;
         },
         true, "lock publish 1 unlock"},
    };
    for (const account_case& c : cases) {
        recorded_account record;
        memory_ledger ledger;
        ledger.capacity = {64 * mib, 64 * mib};
        // Charged before the hooks are attached, so the log holds only the calls of the step under
        // test.
        ASSERT_TRUE(ledger_charge(ledger, 2 * mib));
        ledger.account = recording(record);
        // The hook reads this field when it is called, so setting it after attaching still takes
        // effect.
        record.others = c.others;
        EXPECT_EQ(c.step(ledger), c.result) << c.name;
        EXPECT_EQ(record.calls, c.calls) << c.name;
    }
}

}
