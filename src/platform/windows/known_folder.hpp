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

// SHGetKnownFolderPath with no token; nullopt when the system names no such folder. `flags` are
// KF_FLAG_* (KF_FLAG_DONT_VERIFY: the path even when the folder is missing, for a caller that
// creates it).
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, DWORD flags = 0);

}  // namespace orvik::platform
