// Windows build only: the Downloads known folder, else the profile folder joined with "Downloads".
// A Downloads folder the user moved elsewhere and that is missing now is still the one named: it is
// created there rather than files going to the profile's.

#include "platform/download_dir.hpp"
#include "platform/windows/known_folder.hpp"

namespace orvik::platform {

std::optional<std::filesystem::path> user_downloads_dir() {
    if (auto downloads = known_folder(FOLDERID_Downloads, KF_FLAG_DONT_VERIFY)) return downloads;
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile / L"Downloads";
    return std::nullopt;
}

}  // namespace orvik::platform
