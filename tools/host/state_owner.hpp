#pragma once
// Letting root manage the credentials of a service that runs under its own account.

#include <filesystem>

#include "common/error.hpp"

namespace orvik::host {

// Run as root on an existing state folder owned by another account, switches the process to that
// account (its group, no supplementary groups): what the command writes stays the service's, never
// a root-owned file the service cannot read. Otherwise does nothing.
Status act_as_state_owner(const std::filesystem::path& dir);

}  // namespace orvik::host
