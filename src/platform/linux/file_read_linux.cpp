#include "persistence/file_read.hpp"

#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

namespace orvik::persistence {
namespace {

Error errno_error(int err) {
    return Error(std::system_category().message(err));
}

bool means_no_file(int err) {
    return err == ENOENT || err == ENOTDIR || err == EISDIR;
}

}  // namespace

#ifndef _WIN32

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
            const int err = errno;
            ::close(fd);
            if (err == EISDIR) return std::optional<std::string>{};
            return errno_error(err);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(bytes)};
}

#else

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    std::FILE* in = _wfopen(path.c_str(), L"rb");
    if (in == nullptr) {
        const int err = errno;
        // A folder in the file's place is refused with EACCES here; the later save says why.
        std::error_code ec;
        if (means_no_file(err) || std::filesystem::is_directory(path, ec))
            return std::optional<std::string>{};
        return errno_error(err);
    }
    std::string bytes;
    char buffer[16384];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(in) != 0;
    const int err = errno;
    std::fclose(in);
    if (failed) return errno_error(err != 0 ? err : EIO);
    return std::optional<std::string>{std::move(bytes)};
}

#endif

}  // namespace orvik::persistence
