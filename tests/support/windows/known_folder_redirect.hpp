#pragma once
// Windows tests only: a known folder of the test's user pointed elsewhere for a while, through the
// registry's "User Shell Folders" values that SHGetKnownFolderPath reads (Wine has no
// SHSetKnownFolderPath).

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::test {

class KnownFolderRedirect {
public:
    // `value_name`: "AppData" for RoamingAppData, "{374DE290-123F-4565-9164-39C4925E467B}" for Downloads.
    KnownFolderRedirect(std::wstring value_name, const std::filesystem::path& folder);
    ~KnownFolderRedirect();
    KnownFolderRedirect(const KnownFolderRedirect&) = delete;
    KnownFolderRedirect& operator=(const KnownFolderRedirect&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

inline constexpr const wchar_t* kRoamingAppDataValue = L"AppData";
inline constexpr const wchar_t* kDownloadsValue = L"{374DE290-123F-4565-9164-39C4925E467B}";

}  // namespace orvik::test
