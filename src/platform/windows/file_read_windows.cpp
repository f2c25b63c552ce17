// Windows build only.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/file_read.hpp"

namespace orvik::platform {

using detail::errno_error;
using detail::means_no_file;

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    std::FILE* in = _wfopen(path.c_str(), L"rb");
    if (in == nullptr) {
        const int err = errno;
        // A folder in the file's place is refused with EACCES here; the later save says why.
        std::error_code ec;
        if (means_no_file(err) || std::filesystem::is_directory(path, ec))
            return std::optional<std::string>{};
        return errno_error(err);
    }
    std::string bytes;
    char buffer[16384];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(in) != 0;
    const int err = errno;
    std::fclose(in);
    if (failed) return errno_error(err != 0 ? err : EIO);
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace orvik::platform
