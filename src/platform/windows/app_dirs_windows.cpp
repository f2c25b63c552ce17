// Windows build only: the roaming application data known folder.

#include <system_error>

#include "platform/app_dirs.hpp"
#include "platform/windows/known_folder.hpp"

namespace orvik::platform {

Result<std::filesystem::path> find_app_data_dir() {
    const auto root = known_folder(FOLDERID_RoamingAppData);
    // No current-directory fallback: data written beside wherever we were started would be lost to the
    // user. The folder inherits the per-user access list of the roaming profile.
    if (!root) return Error("no usable home folder: the roaming application data folder is unknown");
    std::filesystem::path dir = *root / L"Orvik Viewer";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

std::filesystem::path app_data_dir() {
    auto dir = find_app_data_dir();
    return dir ? *dir : std::filesystem::path();
}

}  // namespace orvik::platform
