#include "downloads/saved_files.hpp"

#include <system_error>

#include "common/time.hpp"
#include "platform/download_dir.hpp"

namespace orvik::downloads {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNumberedAttempts = 999;
// Past the numbers, "stem-<ms>" with the milliseconds counted on until a name is free.
constexpr unsigned kLastCandidate = kNumberedAttempts + 1000;

std::string candidate_name(const NameParts& parts, unsigned index, std::uint64_t millis) {
    if (index <= kNumberedAttempts) return numbered_name(parts, index);
    return timestamped_name(parts, millis + (index - kNumberedAttempts - 1));
}

// Anything at the path counts, a dangling symbolic link included.
bool occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found ||
           (ec && ec != std::errc::no_such_file_or_directory);
}

Error all_taken() {
    return Error(std::make_error_code(std::errc::file_exists).message());
}

}  // namespace

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Result<fs::path> downloads_folder() {
    auto folder = platform::user_downloads_dir();
    if (!folder) return Error("无法获取系统下载目录");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return Error(ec.message());
    return *folder;
}

Result<PartialFile> claim_partial_file(const fs::path& folder, std::string_view name) {
    PartialFile partial;
    partial.folder = folder;
    partial.name = split_name(name);
    const std::uint64_t millis = unix_millis_now();
    for (unsigned index = 0; index <= kLastCandidate; ++index) {
        const std::string final_name = candidate_name(partial.name, index, millis);
        if (occupied(folder / final_name)) continue;
        const fs::path path = folder / partial_name(final_name);
        auto created = platform::create_new_file(path);
        if (!created.ok()) return std::move(created).error();
        if (!*created) continue;  // another download (or the user) holds this partial name
        partial.file = std::move(created).value();
        partial.path = path;
        partial.number = index;
        return partial;
    }
    return all_taken();
}

Result<fs::path> finish_partial_file(const PartialFile& partial) {
    const std::uint64_t millis = unix_millis_now();
    for (unsigned index = partial.number; index <= kLastCandidate; ++index) {
        const fs::path target = partial.folder / candidate_name(partial.name, index, millis);
        auto moved = platform::rename_no_replace(partial.path, target);
        if (!moved.ok()) return std::move(moved).error();
        if (*moved) return target;
    }
    return all_taken();
}

Result<fs::path> reserve_new_file(const fs::path& folder, std::string_view name) {
    const NameParts parts = split_name(name);
    const std::uint64_t millis = unix_millis_now();
    for (unsigned index = 0; index <= kLastCandidate; ++index) {
        const fs::path path = folder / candidate_name(parts, index, millis);
        auto created = platform::create_new_file(path);
        if (!created.ok()) return std::move(created).error();
        if (*created) return path;
    }
    return all_taken();
}

}  // namespace orvik::downloads
