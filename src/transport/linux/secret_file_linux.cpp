/*
 * Reads and writes small secret files with plain system calls. Reading fills the caller's buffer
 * as far as the file goes. Writing builds a temporary file beside the target and renames it over
 * the target only once each earlier step has succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd_write.hpp"
#include "transport/secret_file.hpp"

namespace orvik::transport::detail {
namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

}  // namespace

Result<std::size_t> read_secret_file(const std::filesystem::path& path, std::span<std::uint8_t> out,
                                     std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error("cannot open " + std::string(what) + " " + path.string() + ": " + errno_text(errno));
    std::size_t have = 0;
    // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
    // A full buffer does not tell whether the file holds more.
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close() may change errno.
            const int err = errno;
            ::close(fd);
            return Error("cannot read " + std::string(what) + " " + path.string() + ": " + errno_text(err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return have;
}

Status write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string_view what) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name exists again after the unlink, even as a symlink, so
    // the secret goes only into a newly made file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error("cannot create " + std::string(what) + " " + tmp.string() + ": " + errno_text(errno));
    int err = 0;
    // The mode given to open() is reduced by the umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) err = errno;
    if (err == 0) err = write_fully(fd, bytes.data(), bytes.size());
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return Error("cannot write " + std::string(what) + " " + path.string() + ": " + errno_text(err));
    }
    return ok_status();
}

}  // namespace orvik::transport::detail
