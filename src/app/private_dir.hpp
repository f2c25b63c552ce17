#pragma once
// Folders and peers the single-instance hand-over may trust: only the user's own.

#include <filesystem>

#include <sys/types.h>

#include "common/error.hpp"

namespace orvik::app {

// Ok when `dir` is a real folder (not a link to one) owned by `uid` that no one else may enter,
// read or write.
Status check_private_dir(const std::filesystem::path& dir, uid_t uid);

// Where the single-instance socket and lock live: `runtime_dir` ($XDG_RUNTIME_DIR, may be null or
// relative) when it passes check_private_dir, else `data_dir`. An error with both reasons when
// neither does.
Result<std::filesystem::path> choose_instance_dir(const char* runtime_dir,
                                                  const std::filesystem::path& data_dir, uid_t uid);

// The user id of the process at the other end of a connected local socket (SO_PEERCRED).
Result<uid_t> socket_peer_uid(int fd);

}  // namespace orvik::app
