/*
 * Reads a whole file into a string in pieces of up to 16 KiB, retrying interrupted calls; an
 * absent file gives an empty optional, an empty file an empty string.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_read.hpp"

namespace orvik::platform {

using detail::errno_error;
using detail::means_no_file;

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    int fd = -1;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (means_no_file(errno)) return std::optional<std::string>{};
        return errno_error(errno);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            // Linux lets a directory be opened for reading and fails only the read, so a directory
            // counts as no file here.
            if (err == EISDIR) return std::optional<std::string>{};
            return errno_error(err);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace orvik::platform
