#pragma once
// Writing a whole buffer to a POSIX file descriptor: short writes continue, EINTR retries.
// Included only by POSIX sources.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvik {

// 0 once every byte is written, else the errno of the write that failed (EIO for a write of none).
inline int write_fully(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace orvik
