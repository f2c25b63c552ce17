// Windows build only: the Downloads known folder, else the profile folder joined with "Downloads".
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/download_dir.hpp"

namespace orvik::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR folder = nullptr;
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) result = std::filesystem::path(folder);
    CoTaskMemFree(folder);  // also required when the call failed
    return result;
}

}  // namespace

std::optional<std::filesystem::path> user_downloads_dir() {
    if (auto downloads = known_folder(FOLDERID_Downloads)) return downloads;
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile / L"Downloads";
    return std::nullopt;
}

}  // namespace orvik::platform
