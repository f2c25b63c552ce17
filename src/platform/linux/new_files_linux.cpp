#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/new_files.hpp"

namespace orvik::platform {
namespace {

Error errno_error(int err) {
    return Error(std::system_category().message(err));
}

// Hard links give no-replace semantics on file systems without renameat2 support (NFS, older FUSE).
Result<bool> link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return errno_error(errno);
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace

Result<FilePtr> create_new_file(const std::filesystem::path& path) {
    // O_EXCL refuses any existing entry, symbolic links included; 0666 lets the umask decide.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return FilePtr{};
        return errno_error(errno);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return errno_error(err);
    }
    std::setvbuf(file, nullptr, _IONBF, 0);  // callers write large pieces; no second copy
    return FilePtr(file);
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return link_then_unlink(from, to);
    return errno_error(err);
}

}  // namespace orvik::platform
