// Windows build only: the file inherits the per-user data folder's access list.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/private_append.hpp"

namespace orvik::platform {

std::optional<AppendFailure> append_private_file(const std::filesystem::path& file, std::string_view bytes) {
    std::FILE* out = _wfopen(file.c_str(), L"ab");
    if (out == nullptr) return AppendFailure{true, std::system_category().message(errno)};
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) return AppendFailure{false, std::system_category().message(errno)};
    return std::nullopt;
}

}  // namespace orvik::platform
