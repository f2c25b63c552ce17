// Windows build only: a temporary file, flushed, moved over the target.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/atomic_file.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

namespace fs = std::filesystem;

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_beside(target, GetCurrentProcessId());
        file =
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return Error(win_error_text(GetLastError()));
        }
    }
    if (file == INVALID_HANDLE_VALUE) return Error(win_error_text(ERROR_FILE_EXISTS));

    auto fail = [&](DWORD code) -> Status {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temp.c_str());
        return Error(win_error_text(code));
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return fail(GetLastError());
        done += written;
    }
    if (!FlushFileBuffers(file)) return fail(GetLastError());
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(GetLastError());
    }
    return ok_status();
}

}  // namespace orvik::platform
