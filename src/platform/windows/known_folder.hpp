#pragma once
// Windows build only: a known folder of the current user.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>

namespace orvik::platform {

// SHGetKnownFolderPath with no flags and no token; nullopt when the system names no such folder.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id);

}  // namespace orvik::platform
