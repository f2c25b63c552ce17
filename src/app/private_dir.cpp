/*
 * Finds a folder private to the user for the single-instance socket and tells who is at the other
 * end of a connection. choose_instance_dir runs check_private_dir on each candidate in turn;
 * socket_peer_uid asks the kernel, not the peer.
 */
#include "app/private_dir.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

Error system_error(const std::string& what, int err) {
    return Error(what + ": " + std::strerror(err));
}

}  // namespace

Status check_private_dir(const fs::path& dir, uid_t uid) {
    if (dir.empty() || !dir.is_absolute()) return Error("not an absolute path: " + dir.string());
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder fails the next test instead of passing
    // for its target.
    if (::lstat(dir.c_str(), &st) != 0) return system_error("cannot look at " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a folder");
    if (st.st_uid != uid)
        return Error(dir.string() + " belongs to user " + std::to_string(st.st_uid) + ", not " +
                     std::to_string(uid));
    // Any group or other bit fails: 0700 passes, 0750 leaves 050 and is refused.
    if ((st.st_mode & 077) != 0) return Error(dir.string() + " is open to other users");
    return ok_status();
}

Result<fs::path> choose_instance_dir(const char* runtime_dir, const fs::path& data_dir, uid_t uid) {
    std::string reasons;
    if (runtime_dir != nullptr && runtime_dir[0] != '\0') {
        const fs::path runtime(runtime_dir);
        auto checked = check_private_dir(runtime, uid);
        if (checked) return runtime;
        // Kept so that the final error can explain both refusals; it is dropped when the data
        // folder passes.
        reasons = "XDG_RUNTIME_DIR: " + checked.error().text();
    } else {
        reasons = "XDG_RUNTIME_DIR is not set";
    }
    auto checked = check_private_dir(data_dir, uid);
    if (checked) return data_dir;
    return Error("no private folder for the single-instance socket (" + reasons +
                 "; data folder: " + checked.error().text() + ")");
}

Result<uid_t> socket_peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return system_error("cannot ask who is at the other end of the socket", errno);
    return credentials.uid;
}

}  // namespace orvik::app
