// One memory account shared by the ledgers of several processes (a
// batch's workers): the machine's room is measured against the sum of
// their charges, a share whose process died can be cleared, and a
// process that dies holding the account's lock does not stop the others.
#include "cli/room.h"
#include "conversion/memory/ledger.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

constexpr std::size_t mib = 1u << 20;

// A made-up root whose control group holds 64 MiB, where the program's
// ledgers measure their room.
struct root_of_64_mib {
    std::string path = scratch_directory();
    room_source source;
    root_of_64_mib()
    {
        for (const char* dir : {"/proc", "/proc/self", "/sys", "/sys/fs", "/sys/fs/cgroup"})
            mkdir((path + dir).c_str(), 0755);
        write_file(path + "/proc/self/cgroup", "0::/\n");
        write_file(path + "/sys/fs/cgroup/memory.max", std::to_string(64 * mib) + "\n");
        source.proc_root = path.c_str();
    }
    root_of_64_mib(const root_of_64_mib&) = delete;
    root_of_64_mib& operator=(const root_of_64_mib&) = delete;
};

shared_account* new_shared_account()
{
    void* memory = mmap(nullptr, sizeof(shared_account), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto* account = new (memory) shared_account;
    return shared_account_init(*account) ? account : nullptr;
}

void join(memory_ledger& ledger, const root_of_64_mib& root, shared_account* account, int share)
{
    ledger.room = measured_room(root.source);
    ledger.shared = account;
    ledger.share = share;
}

TEST(SharedAccount, TheMachineHoldsTheSumOfTheShares)
{
    const root_of_64_mib root;
    shared_account* account = new_shared_account();
    ASSERT_NE(account, nullptr);
    memory_ledger a, b;
    join(a, root, account, 0);
    join(b, root, account, 1);
    ASSERT_TRUE(ledger_charge(a, 40 * mib));
    EXPECT_FALSE(ledger_charge(b, 40 * mib)) << "beside the other's 40 MiB";
    EXPECT_TRUE(ledger_charge(b, 10 * mib));
    EXPECT_EQ(shared_account_total(*account), 50 * mib);
    ledger_release(a, 40 * mib);
    EXPECT_TRUE(ledger_charge(b, 40 * mib)) << "alone, with the other's given back";
    EXPECT_EQ(shared_account_total(*account), 50 * mib);

    // Alone, the same ledger fits what it fits beside nothing.
    memory_ledger alone;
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
    if (child == 0) {
        memory_ledger ledger;
        join(ledger, root, account, 1);
        _exit(ledger_charge(ledger, 40 * mib) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    memory_ledger ledger;
    join(ledger, root, account, 0);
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
        pthread_mutex_lock(&account->lock);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    memory_ledger ledger;
    join(ledger, root, account, 0);
    EXPECT_TRUE(ledger_charge(ledger, mib));
    EXPECT_EQ(shared_account_total(*account), mib);
}

}
