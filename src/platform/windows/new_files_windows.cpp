// Windows build only: CREATE_NEW, and MoveFileEx without MOVEFILE_REPLACE_EXISTING.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/new_files.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {
namespace {

bool name_taken(DWORD code) {
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

}  // namespace

Result<FilePtr> create_new_file(const std::filesystem::path& path) {
    // Others may read the growing file and rename or delete it (the finished download's rename).
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (name_taken(code)) return FilePtr{};
        return Error(win_error_text(code));
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    std::FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
        DeleteFileW(path.c_str());
        return Error("cannot open the new file as a stream");
    }
    std::setvbuf(file, nullptr, _IONBF, 0);  // callers write large pieces; no second copy
    return FilePtr(file);
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED: a copy across volumes would not be one step.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD code = GetLastError();
    if (name_taken(code)) return false;
    return Error(win_error_text(code));
}

}  // namespace orvik::platform
