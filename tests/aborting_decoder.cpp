// Preloaded in front of libjbig by a test: a decoder that ends the process
// with abort() at its first call, with no failed allocation of its own
// right before it. The tool's net for failed allocations must not take
// that for a lack of memory -- nor when an allocation failed earlier and
// was answered, on this thread (UNJBIG_TEST_FAILED_BEFORE=here) or on
// another (=elsewhere).
#include "conversion/library/jbig_kit.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// An allocation that fails, answered: nothing is done with it.
void* fail_an_allocation(void*)
{
    void* volatile block = std::malloc(SIZE_MAX / 2);
    std::free(block);
    return nullptr;
}

}

extern "C" int jbg_dec_in(jbg_dec_state*, unsigned char*, std::size_t, std::size_t*)
{
    const char* before = std::getenv("UNJBIG_TEST_FAILED_BEFORE");
    if (before != nullptr && std::strcmp(before, "here") == 0) {
        fail_an_allocation(nullptr);
        // Then the thread goes on, and allocates, before its fault.
        void* volatile block = std::malloc(64);
        std::free(block);
    } else if (before != nullptr) {
        pthread_t other;
        if (pthread_create(&other, nullptr, fail_an_allocation, nullptr) == 0)
            pthread_join(other, nullptr);
    }
    std::abort();
}
