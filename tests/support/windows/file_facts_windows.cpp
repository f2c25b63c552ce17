/*
 * Answers questions about files for tests on Windows: a mode, an identity number, and whether a
 * rename can replace a file that is still open. The identity comes from querying a handle, and the
 * rename answer from one real attempt in a temporary directory, kept for the rest of the process.
 * A handle that cannot be opened or queried gives an empty optional or false.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/file_facts.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {

// Empty means unknown, so callers must not read it as a mode of zero.
std::optional<unsigned> unix_mode(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<std::uint64_t> file_object_id(const std::filesystem::path& path) {
    // Access 0 is enough to query a file, and FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW
    // open a directory too.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    if (!known) return std::nullopt;
    // Halves 1 and 2 join to 0x100000002. The volume is not part of the number, so compare ids
    // only within one volume.
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool replaces_files_held_open() {
    static const bool supported = [] {
        TempDir dir;
        const std::wstring target = (dir.path() / "target").wstring();
        const std::wstring temp = (dir.path() / "temp").wstring();
        HANDLE made = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (made == INVALID_HANDLE_VALUE) return false;
        CloseHandle(made);
        // The reader shares delete access; without that the open handle itself would forbid the
        // replacement being probed.
        HANDLE reader =
            CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        // Renaming through a handle requires DELETE access on it.
        HANDLE renamed =
            CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
        bool replaced = false;
        if (reader != INVALID_HANDLE_VALUE && renamed != INVALID_HANDLE_VALUE) {
            std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
            auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
            const DWORD flags = 0x1 | 0x2;  // replace if exists, POSIX semantics
            std::memcpy(info, &flags, sizeof flags);
            info->RootDirectory = nullptr;
            info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
            std::memcpy(info->FileName, target.data(), info->FileNameLength);
            replaced = SetFileInformationByHandle(renamed, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                                  static_cast<DWORD>(buffer.size())) != FALSE;
        }
        if (renamed != INVALID_HANDLE_VALUE) CloseHandle(renamed);
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
        return replaced;
    }();
    return supported;
}

}  // namespace orvik::test
