#pragma once
// Per-user folders of the application.

#include <filesystem>

namespace orvik::platform {

// The per-user application data folder joined with "Orvik Viewer", or "./Orvik Viewer" when the
// user folder is unknown. Created with its parents on every call; a failure is ignored here and
// reported by whichever file operation comes next. Nothing is cached.
std::filesystem::path app_data_dir();

}  // namespace orvik::platform
