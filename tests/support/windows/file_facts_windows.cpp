#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "support/file_facts.hpp"

namespace orvik::test {

std::optional<unsigned> unix_mode(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<std::uint64_t> file_object_id(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    if (!known) return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace orvik::test
