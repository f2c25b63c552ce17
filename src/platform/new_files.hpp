#pragma once
// Claiming file names without ever replacing what is already there.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace orvik::platform {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Creates a new, empty file open for writing (unbuffered). A null pointer when anything already
// exists at the path, a dangling symbolic link included; an error for any other failure.
Result<FilePtr> create_new_file(const std::filesystem::path& path);

// Moves `from` to `to` only if nothing exists at `to`: false (and `from` untouched) when the name
// is taken. Never replaces a file, however the two racers are timed.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvik::platform
