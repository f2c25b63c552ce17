#pragma once
// Windows build only: the state folder's access list. Credentials and the host's key live there, so
// only SYSTEM and Administrators may open it (and, for a folder given with --state-dir, the account
// that runs the agent, as 0700 would on Linux); the list is protected from its parent's entries.

#include <filesystem>

#include "common/error.hpp"

namespace orvik::host {

// Whether `dir` is %ProgramData%\Orvik Host, the service's folder (names compared as Windows does).
bool is_service_state_dir(const std::filesystem::path& dir);

// Creates the folder (its parents as they come) with that list.
Status create_private_state_dir(const std::filesystem::path& dir, bool service_folder);

// For an existing folder: refuses one owned by another account (whoever owns it can change its list
// again) and puts the list back when it grants anyone else or inherits.
Status check_private_state_dir(const std::filesystem::path& dir, bool service_folder);

}  // namespace orvik::host
