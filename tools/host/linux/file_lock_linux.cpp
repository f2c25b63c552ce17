/*
 * Ties an flock on a file to the life of a FileLock object, creating the file with mode 0600 if it
 * is absent.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "host/file_lock.hpp"

namespace orvik::host {

struct FileLock::Held {
    int fd;
    // Closing the descriptor also releases the lock.
    ~Held() { ::close(fd); }
};

FileLock::FileLock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    held_.reset(new Held{fd});
    // The call blocks while another holder has the lock; a signal can interrupt that wait, so
    // EINTR tries again.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FileLock::~FileLock() = default;

}  // namespace orvik::host
