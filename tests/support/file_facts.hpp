#pragma once
// What a test may ask of a file beyond its bytes, per system (linux/, windows/).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvik::test {

// The Unix permission bits; nullopt on Windows, which keeps access in access lists.
std::optional<unsigned> unix_mode(const std::filesystem::path& path);

// Which file object is at the path (inode, or the file index on Windows); nullopt when none is.
std::optional<std::uint64_t> file_object_id(const std::filesystem::path& path);

// Whether a rename replaces a file that another handle, one allowing deletion, holds open: always on
// Linux; on Windows only with the POSIX-semantics rename (FileRenameInfoEx), which Wine 8 lacks.
bool replaces_files_held_open();

}  // namespace orvik::test
