#pragma once
// Showing a file in the system's file manager.

#include <filesystem>

#include "common/error.hpp"

namespace orvik::platform {

// True for paths this system treats as absolute (a leading "/" here; drive, UNC or verbatim on Windows).
bool is_absolute_path(const std::filesystem::path& path);

// Opens the file manager at the file (or, failing that, at its folder). The error is the start failure.
Status reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace orvik::platform
