// Windows build only: the roaming application data known folder.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/app_dirs.hpp"

namespace orvik::platform {

Result<std::filesystem::path> find_app_data_dir() {
    PWSTR folder = nullptr;
    const bool known = SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder));
    std::filesystem::path root = known ? std::filesystem::path(folder) : std::filesystem::path();
    CoTaskMemFree(folder);  // also required when the call failed
    // No current-directory fallback: data written beside wherever we started would be lost to the user.
    if (!known) return Error("no usable home folder: the roaming application data folder is unknown");
    std::filesystem::path dir = root / L"Orvik Viewer";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

std::filesystem::path app_data_dir() {
    auto dir = find_app_data_dir();
    return dir ? *dir : std::filesystem::path();
}

}  // namespace orvik::platform
