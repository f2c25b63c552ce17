/*
 * Finds free names in the Downloads folder by walking one shared sequence of candidates until a
 * claim succeeds. A transfer first claims a partial file and later renames it to a final name,
 * starting from the candidate number stored in between; a reservation creates the final file at
 * once. In each loop a taken name moves on to the next candidate, while a real error from the
 * platform ends the search.
 */
#include "downloads/saved_files.hpp"

#include <system_error>

#include "common/path_text.hpp"
#include "common/time.hpp"
#include "platform/download_dir.hpp"

namespace orvik::downloads {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNumberedAttempts = 999;
// Past the numbers, "stem-<ms>" with the milliseconds counted on until a name is free.
constexpr unsigned kLastCandidate = kNumberedAttempts + 1000;

// Indices 0 to 999 give numbered names and 1000 to 1999 timestamped ones: 1000 uses millis + 0,
// 1999 uses millis + 999. Callers read millis once before their loop, so the timestamped names
// never repeat within one search.
std::string candidate_name(const NameParts& parts, unsigned index, std::uint64_t millis) {
    if (index <= kNumberedAttempts) return numbered_name(parts, index);
    return timestamped_name(parts, millis + (index - kNumberedAttempts - 1));
}

// Anything at the path counts, a dangling symbolic link included.
bool occupied(const fs::path& path) {
    std::error_code ec;
    // A path that cannot be examined, for instance for lack of permission, counts as taken and is
    // skipped.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found ||
           (ec && ec != std::errc::no_such_file_or_directory);
}

Error all_taken() {
    return Error(std::make_error_code(std::errc::file_exists).message());
}

// The names are UTF-8, which a plain std::string would not carry into a Windows path.
Result<fs::path> in_folder(const fs::path& folder, std::string_view name) {
    auto path = path_from_utf8(name);
    if (!path) return Error("下载文件名无效");
    return folder / *path;
}

}  // namespace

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
        auto final_path = in_folder(folder, final_name);
        auto path = in_folder(folder, partial_name(final_name));
        if (!final_path.ok()) return std::move(final_path).error();
        if (!path.ok()) return std::move(path).error();
        // This only chooses a candidate, since the final name is not created here and may be taken
        // while the download runs. The exclusive creation of the partial file below is the actual
        // claim.
        if (occupied(*final_path)) continue;
        auto created = platform::create_new_file(*path);
        if (!created.ok()) return std::move(created).error();
        if (!*created) continue;  // another download (or the user) holds this partial name
        partial.file = std::move(created).value();
        partial.path = *path;
        partial.number = index;
        return partial;
    }
    return all_taken();
}

Result<fs::path> finish_partial_file(const PartialFile& partial) {
    const std::uint64_t millis = unix_millis_now();
    // If candidate 3 was free at the claim but has been taken since, the rename goes on to 4. Each
    // attempt checks and renames in one call, so no separate look at the target is needed first.
    for (unsigned index = partial.number; index <= kLastCandidate; ++index) {
        auto target = in_folder(partial.folder, candidate_name(partial.name, index, millis));
        if (!target.ok()) return std::move(target).error();
        auto moved = platform::rename_no_replace(partial.path, *target);
        if (!moved.ok()) return std::move(moved).error();
        if (*moved) return target;
    }
    return all_taken();
}

// Works without a partial file: the exclusively created empty file itself holds the name. Its
// handle closes when this returns, so the writer finds the file closed.
Result<fs::path> reserve_new_file(const fs::path& folder, std::string_view name) {
    const NameParts parts = split_name(name);
    const std::uint64_t millis = unix_millis_now();
    for (unsigned index = 0; index <= kLastCandidate; ++index) {
        auto path = in_folder(folder, candidate_name(parts, index, millis));
        if (!path.ok()) return std::move(path).error();
        auto created = platform::create_new_file(*path);
        if (!created.ok()) return std::move(created).error();
        if (*created) return path;
    }
    return all_taken();
}

}  // namespace orvik::downloads
