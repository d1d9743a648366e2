#include "cli/stack.h"

#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

std::size_t stack_room()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    // The stack's mapping ends at the page above the program's file name,
    // the last thing the kernel put at its top; the limit counts from
    // there down to the lowest page touched.
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name == nullptr)
        return SIZE_MAX;
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = page_size > 0 ? static_cast<std::uintptr_t>(page_size) : 4096;
    const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 +
                                sizeof(void*) + page - 1) / page * page;
    char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    const std::uintptr_t used = top > at ? top - at : 0;
    return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}
