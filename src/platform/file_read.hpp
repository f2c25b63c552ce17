#pragma once
// Reading a whole small file, telling "no file" apart from "a file we cannot read now".

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace orvik::platform {

// The file's bytes; nullopt when there is no file at `path` (nothing there, or a folder); an error
// with the system's description when one exists but cannot be read (permissions, no descriptors
// left, an I/O fault).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

namespace detail {
// The errno values that mean there is no file to read at a path.
bool means_no_file(int err);
// The system's description of an errno value.
Error errno_error(int err);
}  // namespace detail

}  // namespace orvik::platform
