#pragma once
// The user's Downloads folder.

#include <filesystem>
#include <optional>

namespace orvik::platform {

// Where the user's downloads go, or nullopt when the system names no such folder. Not created
// here: whoever writes into it creates it.
std::optional<std::filesystem::path> user_downloads_dir();

}  // namespace orvik::platform
