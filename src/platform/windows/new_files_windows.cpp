// Windows build only: CREATE_NEW and MoveFileEx without MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include <stdio.h>

#include <cerrno>

#include <string>

#include "platform/new_files.hpp"

namespace orvik::platform {
namespace {

Error last_error() {
    return Error("os error " + std::to_string(GetLastError()));
}

bool name_taken(DWORD code) {
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

}  // namespace

Result<FilePtr> create_new_file(const std::filesystem::path& path) {
    std::FILE* file = _wfopen(path.c_str(), L"wbx");
    if (file == nullptr) {
        if (name_taken(GetLastError()) || errno == EEXIST) return FilePtr{};
        return last_error();
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return FilePtr(file);
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) return true;
    if (name_taken(GetLastError())) return false;
    return last_error();
}

}  // namespace orvik::platform
