/*
 * Lets a test steer a run of the tool through environment variables, read afresh at each call;
 * without UNJBIG_TEST_HOOKS defined nothing here is compiled.
 */
#include "testing/test_hooks.h"

#ifdef UNJBIG_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    // Only the exact text "1" switches a hook on; "0", "yes" or an empty value leave it off.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}

bool test_hook_full_decoder_only()
{
    return set("UNJBIG_TEST_FULL_DECODER_ONLY");
}

void test_hook_log_path(const char* line)
{
    const char* path = std::getenv("UNJBIG_TEST_PATH_LOG");
    if (path == nullptr)
        return;
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s\n", line);
        std::fclose(log);
    }
}

const char* test_hook_proc_root()
{
    const char* root = std::getenv("UNJBIG_TEST_PROC_ROOT");
    return root != nullptr ? root : "";
}

bool test_hook_ledger_off()
{
    return set("UNJBIG_TEST_LEDGER_OFF");
}
#endif
