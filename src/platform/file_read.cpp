/*
 * Separates errno values that mean there is no file from real faults, and words them.
 */
#include "platform/file_read.hpp"

#include <cerrno>
#include <system_error>

namespace orvik::platform::detail {

bool means_no_file(int err) {
    return err == ENOENT || err == ENOTDIR || err == EISDIR;
}

Error errno_error(int err) {
    return Error(std::system_category().message(err));
}

}  // namespace orvik::platform::detail
