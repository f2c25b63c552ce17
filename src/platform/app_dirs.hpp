#pragma once
// Per-user folders of the application.

#include <filesystem>

#include "common/error.hpp"

namespace orvik::platform {

// The per-user application data folder joined with "Orvik Viewer", created on every call (private
// to the user, with any missing parents); a failure to create it is ignored here and reported by
// whichever file operation comes next. Nothing is cached. An error when the user has no usable home
// folder: the caller says so rather than writing anywhere else.
Result<std::filesystem::path> find_app_data_dir();

// find_app_data_dir for callers that cannot report; an empty path when there is no usable folder.
std::filesystem::path app_data_dir();

}  // namespace orvik::platform
