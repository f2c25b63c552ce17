// Windows build only.
#include "platform/windows/known_folder.hpp"

#include <knownfolders.h>

namespace orvik::platform {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, DWORD flags) {
    PWSTR folder = nullptr;
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, flags, nullptr, &folder)) && folder != nullptr)
        result = std::filesystem::path(folder);
    CoTaskMemFree(folder);  // also required when the call failed
    return result;
}

}  // namespace orvik::platform
