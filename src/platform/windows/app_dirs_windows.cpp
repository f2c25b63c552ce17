// Windows build only: the roaming application data known folder.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/app_dirs.hpp"

namespace orvik::platform {

std::filesystem::path app_data_dir() {
    std::filesystem::path root = ".";
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) root = folder;
    CoTaskMemFree(folder);  // also required when the call failed
    std::filesystem::path dir = root / L"Orvik Viewer";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace orvik::platform
