// Standard descriptors that a caller left closed. The next file the tool
// opens would take the lowest free number, so an output file could become
// descriptor 2 and receive the tool's messages in the middle of the image.
// As the C library does for privileged programs, each closed one gets a
// device that refuses its direction: reads fail on 0, writes on 1 and 2.
// An image sent to a closed standard output then fails like any lost
// write; notes to a closed standard error are simply not seen.
#include "converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

void guard_standard_descriptors()
{
    struct guard {
        int descriptor;
        const char* device;
        int mode;
    };
    static constexpr guard guards[] = {
        {STDIN_FILENO, "/dev/full", O_WRONLY},
        {STDOUT_FILENO, "/dev/null", O_RDONLY},
        {STDERR_FILENO, "/dev/null", O_RDONLY},
    };
    for (const guard& g : guards) {
        if (fcntl(g.descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open() returns this one.
        int opened = open(g.device, g.mode | O_NOCTTY);
        if (opened != g.descriptor) {
            // Without the device there is no safe way on: stop before any
            // file is opened.
            std::_Exit(1);
        }
    }
}
