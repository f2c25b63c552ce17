/*
 * Appends bytes to a file, creating it with mode 0600 at most; the flag in a returned failure is
 * true only when the open itself failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd_write.hpp"
#include "platform/private_append.hpp"

namespace orvik::platform {

std::optional<AppendFailure> append_private_file(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return AppendFailure{true, std::system_category().message(errno)};
    struct stat st {};
    // An existing file open to others is narrowed before the write: 0644 becomes 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    int failure = write_fully(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return AppendFailure{false, std::system_category().message(failure)};
    return std::nullopt;
}

}  // namespace orvik::platform
