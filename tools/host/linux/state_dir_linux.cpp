/*
 * Finds and creates the state folder and replaces files in it. A file is written under a temporary
 * name, flushed and then renamed over the target, so a reader sees either the old content or the
 * new, never a part. System failures come back as errors that carry the errno text.
 */
#include "host/state_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvik::host {
namespace {

// Reads errno, so call it before any cleanup that could overwrite the value.
Error system_error(std::string what) {
    return Error(std::move(what) + ": " + std::strerror(errno));
}

}  // namespace

// A relative XDG_STATE_HOME is ignored and HOME is tried next. With XDG_STATE_HOME=/var/x the
// result is /var/x/orvik-host; with only HOME=/home/u it is /home/u/.local/state/orvik-host.
Result<std::filesystem::path> default_state_dir() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "orvik-host";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "state" / "orvik-host";
    }
    return Error("no state folder: set --state-dir, XDG_STATE_HOME or HOME");
}

Status ensure_state_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return ok_status();
    // Missing parents get the default mode; only the last folder is made with 0700. An error here
    // is not checked because the mkdir below then fails and reports it.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may have made the folder since the check above.
    // The name may also belong to a plain file, which the next check rejects.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return system_error("cannot create state folder " + dir.string());
    }
    if (!std::filesystem::is_directory(dir, ec))
        return Error("state folder " + dir.string() + " is not a folder");
    return ok_status();
}

Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // replaces the six X characters in place, so temp then holds the real name.
    std::string temp = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return system_error("cannot create a temporary file beside " + target.string());
    auto fail = [&](std::string what) {
        // The error is built first, since close and unlink may change errno.
        Error error = system_error(std::move(what));
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of " + temp);
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from done.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write " + temp);
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail("cannot flush " + temp);
    if (::close(fd) != 0) {
        // The descriptor must not be closed a second time, so this path does not use fail.
        Error error = system_error("cannot close " + temp);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        Error error = system_error("cannot replace " + target.string());
        ::unlink(temp.c_str());
        return error;
    }
    // The rename is durable only once the folder itself is flushed.
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    if (const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return ok_status();
}

}  // namespace orvik::host
