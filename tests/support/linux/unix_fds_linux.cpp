/*
 * Passes descriptor calls straight to POSIX, leaving failures to the caller as -1 or null with
 * errno set.
 */
#include <fcntl.h>
#include <unistd.h>

#include "support/unix_fds.hpp"

namespace orvik::test {

int open_new_file(const std::filesystem::path& path) {
    // O_EXCL makes an existing path an error.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int fd_dup(int fd) {
    return ::dup(fd);
}

int fd_dup2(int from, int to) {
    return ::dup2(from, to);
}

int fd_close(int fd) {
    return ::close(fd);
}

std::FILE* fd_stream(int fd, const char* mode) {
    return ::fdopen(fd, mode);
}

}  // namespace orvik::test
