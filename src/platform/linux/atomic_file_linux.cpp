#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/fd_write.hpp"
#include "platform/atomic_file.hpp"

namespace orvik::platform {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
    return std::system_category().message(err);
}

Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_fully(fd, bytes.data(), bytes.size()); err != 0) return Error(errno_text(err));
    return ok_status();
}

// Makes the rename itself durable; a failure here leaves a correct file, so it is not reported.
void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    int fd = -1;
    // A stale temporary file of a killed process with a reused pid is simply skipped.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_path_beside(target, static_cast<unsigned long>(::getpid()));
        // New files are the user's alone (the configuration holds sealed credentials).
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return Error(errno_text(errno));
    }
    if (fd < 0) return Error(errno_text(EEXIST));

    // Keep the permissions the user gave the old file, as an in-place write would.
    struct stat old_stat {};
    if (::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
        ::fchmod(fd, old_stat.st_mode & 07777);
    }

    auto fail = [&](int err) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return Error(errno_text(err));
    };

    if (Status written = write_all(fd, bytes); !written.ok()) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    sync_directory(target.parent_path());
    return ok_status();
}

}  // namespace orvik::platform
