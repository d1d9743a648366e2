// Reading or writing a whole number of bytes through a descriptor, over
// short transfers and interrupted calls.
#ifndef UNJBIG_EXACTLY_H
#define UNJBIG_EXACTLY_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// transfer is read or write; false at the end of the input or on a
// failure (errno tells; EIO for a write that took nothing).
template <typename Bytes, typename Transfer>
bool transfer_exactly(int fd, Bytes* bytes, std::size_t size, Transfer transfer)
{
    auto* at = static_cast<unsigned char*>(const_cast<void*>(static_cast<const void*>(bytes)));
    while (size > 0) {
        ssize_t n = transfer(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool read_exactly(int fd, void* bytes, std::size_t size)
{
    return transfer_exactly(fd, bytes, size, read);
}

inline bool write_exactly(int fd, const void* bytes, std::size_t size)
{
    return transfer_exactly(fd, bytes, size, write);
}

#endif
