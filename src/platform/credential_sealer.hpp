#pragma once
// Sealing secrets for the current user account: DPAPI on Windows; on Linux a per-user key in the
// user's keyring (Secret Service), or in a key file in the data folder where no keyring serves.

#include <string>

#include "common/base64url.hpp"
#include "common/error.hpp"

namespace orvik::platform {

// Message of a refused seal ("Windows 凭据保护失败" on Windows) and of a refused open.
const std::string& seal_failed_message();
const std::string& open_failed_message();

// Returns an opaque blob that only this user account can open. The error message is
// seal_failed_message() with the system's reason as its cause.
Result<Bytes> seal_for_current_user(const Bytes& plain);

// Opens a blob from seal_for_current_user. The error message is open_failed_message() with the
// system's reason as its cause (another account, a damaged blob, an empty text; on Linux also a
// data folder copied from another machine, whose key is in that machine's keyring).
Result<Bytes> open_for_current_user(const Bytes& sealed);

}  // namespace orvik::platform
