#include "host/state_owner.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvik::host {

Status act_as_state_owner(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return ok_status();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok_status();  // a new folder: whoever makes it owns it
        return Error("cannot inspect the state folder " + dir.string() + ": " + std::strerror(errno));
    }
    if (st.st_uid == 0) return ok_status();
    // Group first: once the user changes, the right to change the group is gone.
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
        return Error("cannot act as the owner (uid " + std::to_string(st.st_uid) + ") of the state folder " +
                     dir.string() + ": " + std::strerror(errno));
    }
    if (::geteuid() != st.st_uid || ::getuid() != st.st_uid)
        return Error("could not leave the root account for the state folder's owner");
    return ok_status();
}

}  // namespace orvik::host
