// Windows build only: the file inherits the per-user data folder's access list.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/private_append.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

std::optional<AppendFailure> append_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // FILE_APPEND_DATA alone: every write lands at the end, also beside another process's writes.
    HANDLE out =
        CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return AppendFailure{true, win_error_text(GetLastError())};
    std::size_t done = 0;
    std::optional<AppendFailure> failure;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, bytes.data() + done, chunk, &written, nullptr)) {
            failure = AppendFailure{false, win_error_text(GetLastError())};
            break;
        }
        done += written;
    }
    CloseHandle(out);
    return failure;
}

}  // namespace orvik::platform
