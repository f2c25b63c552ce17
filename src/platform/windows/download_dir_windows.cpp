// Windows build only: the Downloads known folder, else the profile folder joined with "Downloads".

#include "platform/download_dir.hpp"
#include "platform/windows/known_folder.hpp"

namespace orvik::platform {

std::optional<std::filesystem::path> user_downloads_dir() {
    if (auto downloads = known_folder(FOLDERID_Downloads)) return downloads;
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile / L"Downloads";
    return std::nullopt;
}

}  // namespace orvik::platform
