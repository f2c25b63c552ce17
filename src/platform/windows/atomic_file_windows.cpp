// Windows build only: a temporary file, flushed, renamed over the target.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

namespace fs = std::filesystem;

namespace {

// FileRenameInfoEx (Windows 10 1709 on): with POSIX semantics the rename also replaces a target
// that readers hold open with delete sharing, as our own reads do. Named by number because the
// headers offer it only for newer targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplaceIfExists = 0x1;
constexpr DWORD kPosixSemantics = 0x2;

bool rename_over(HANDLE temp, const fs::path& target, DWORD& code) {
    const std::wstring name = target.wstring();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    DWORD flags = kReplaceIfExists | kPosixSemantics;
    std::memcpy(info, &flags, sizeof flags);  // the union's Flags member
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.data(), name_bytes);
    if (SetFileInformationByHandle(temp, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())))
        return true;
    code = GetLastError();
    return false;
}

// Someone else's reader without delete sharing (a virus scanner, an indexer, an older system's rename
// rules with any reader) stands in the way only briefly: a few tries, backing off, about 1.3 s in all.
bool worth_retrying(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    // A stale temporary file of a killed process with a reused id is simply skipped.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_beside(target, GetCurrentProcessId());
        file = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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

    DWORD code = ERROR_SUCCESS;
    auto delay = std::chrono::milliseconds(5);
    for (int attempt = 0;; ++attempt) {
        if (rename_over(file, target, code)) break;
        if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
            code == ERROR_INVALID_FUNCTION) {
            // No POSIX rename here (an older system, FAT, Wine): the classic one, after closing.
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return ok_status();
            code = GetLastError();
            for (; worth_retrying(code) && attempt < 8; ++attempt) {
                std::this_thread::sleep_for(delay);
                delay *= 2;
                if (MoveFileExW(temp.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                    return ok_status();
                code = GetLastError();
            }
            return fail(code);
        }
        if (!worth_retrying(code) || attempt >= 8) return fail(code);
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
    CloseHandle(file);
    return ok_status();
}

}  // namespace orvik::platform
