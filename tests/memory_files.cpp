/*
 * Fills a memfd from a string and reads a descriptor back whole, both ending in moves of the
 * shared file offset.
 */
#include "memory_files.h"

#include <sys/mman.h>
#include <unistd.h>

int memory_file(const std::string& bytes)
{
    int fd = memfd_create("unjbig-test", 0);
    if (fd < 0)
        return -1;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    // Writing leaves the offset at the end, where a read would return nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string file_contents(int fd)
{
    std::string bytes;
    char block[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(n));
    return bytes;
}
