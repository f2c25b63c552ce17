// Windows build only: read with every sharing mode allowed, so a save that renames a new file over
// this one while we read still goes through.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

#include "platform/file_read.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder in the file's place is refused with access denied here; the later save says why.
        std::error_code ec;
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
            std::filesystem::is_directory(path, ec))
            return std::optional<std::string>{};
        return Error(win_error_text(code));
    }
    std::string bytes;
    char buffer[16384];
    DWORD n = 0;
    BOOL read_ok = FALSE;
    while ((read_ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) bytes.append(buffer, n);
    const DWORD code = read_ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    if (code != ERROR_SUCCESS) return Error(win_error_text(code));
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace orvik::platform
