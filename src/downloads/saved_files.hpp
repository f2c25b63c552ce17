#pragma once
// Files in the Downloads folder. Every name is claimed atomically (created exclusively, or renamed
// without replacing), so neither a file the user already has nor another download finishing at the
// same moment is ever overwritten: a taken name moves on to "name (1).ext", "name (2).ext", ...

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "downloads/file_names.hpp"
#include "platform/new_files.hpp"

namespace orvik::downloads {

// The user's Downloads folder, created with its parents. "无法获取系统下载目录" when the system names
// none; the creation error otherwise.
Result<std::filesystem::path> downloads_folder();

struct PartialFile {
    platform::FilePtr file;  // open for writing; close before finish_partial_file
    std::filesystem::path path;
    std::filesystem::path folder;
    NameParts name;
    unsigned number = 0;  // the candidate the final name starts from
};

// Creates "<candidate>.part" exclusively for the first candidate whose final name is free.
Result<PartialFile> claim_partial_file(const std::filesystem::path& folder, std::string_view name);

// Renames the (closed) partial file to the first free final name from its candidate on.
Result<std::filesystem::path> finish_partial_file(const PartialFile& partial);

// Creates an empty file at the first free candidate and returns its path: a name held for a writer
// that replaces this very file (the webview's own download).
Result<std::filesystem::path> reserve_new_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace orvik::downloads
